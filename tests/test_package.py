import fennic


def test_datatype_is_a_metaclass():
    assert issubclass(fennic.datatype, type)
