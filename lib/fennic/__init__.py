"""fennic: memory-compact records and collector-free containers."""


class datatype(type):
    """Metaclass of all fennic record classes."""

from fennic._slimvec import slimvec, slimvec_fromargs  # noqa: E402
