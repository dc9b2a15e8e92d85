import pytest

from fennic import datastruct, datatype


@pytest.fixture
def record_class():
    """Builds a record class: record_class("x y", base=slotbase, use_dict=True)."""

    def build(fields="x y z", *, base=datastruct, name="P", **options):
        annotations = {field: object for field in fields.split()}
        return datatype(name, (base,), {"__annotations__": annotations}, **options)

    return build
