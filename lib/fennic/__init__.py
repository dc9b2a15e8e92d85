"""fennic: memory-compact records and collector-free containers."""


class datatype(type):
    """Metaclass of all fennic record classes."""

from fennic._chainseq import chainseq, dchainseq  # noqa: E402,F401
