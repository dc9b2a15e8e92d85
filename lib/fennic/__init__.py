"""fennic: memory-compact records and collector-free containers."""


class datatype(type):
    """Metaclass of all fennic record classes."""
from fennic.slimrow import mutabletuple, slimrow  # noqa: E402,F401
