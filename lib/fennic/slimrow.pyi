from fennic._slimrow import mutabletuple as mutabletuple, slimrow as slimrow

__all__ = ["mutabletuple", "slimrow"]
