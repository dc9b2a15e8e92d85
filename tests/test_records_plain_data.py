"""asdict/astuple with recurse=True: nested records and containers become plain data.

The JSON recipes of the API reference run here as written.
"""

import collections
import dataclasses
import json
import pathlib
import re

import pytest

from fennic import (Factory, asdict, astuple, chainseq, datastruct, dchainseq, make_class,
                    mutabletuple, slimrow, slimvec, slimvec_fromargs, slotbase)


class Leaf(datastruct):
    x: int
    y: int = 0


class Node(slotbase):
    value: object
    children: list = Factory(list)


@dataclasses.dataclass
class DC:
    leaf: object
    n: int = 1


Pair = collections.namedtuple("Pair", "a b")


def _linked(cls, *values):
    chain = cls()
    for value in values:
        chain.append(value)
    return chain


@pytest.mark.parametrize("value, as_dict, as_tuple", [
    (Leaf(1, 2), {"x": 1, "y": 2}, (1, 2)),
    ([Leaf(1)], [{"x": 1, "y": 0}], [(1, 0)]),
    ((Leaf(1), 5), ({"x": 1, "y": 0}, 5), ((1, 0), 5)),
    ({"k": Leaf(3)}, {"k": {"x": 3, "y": 0}}, {"k": (3, 0)}),
    (Pair(Leaf(1), 2), Pair({"x": 1, "y": 0}, 2), Pair((1, 0), 2)),
    (slimvec_fromargs(Leaf(1), 2), [{"x": 1, "y": 0}, 2], [(1, 0), 2]),
    (slimrow(Leaf(1), 2), ({"x": 1, "y": 0}, 2), ((1, 0), 2)),
    (mutabletuple(Leaf(1)), ({"x": 1, "y": 0},), ((1, 0),)),
    (_linked(chainseq, Leaf(1), 2), [{"x": 1, "y": 0}, 2], [(1, 0), 2]),
    (_linked(dchainseq, Leaf(1)), [{"x": 1, "y": 0}], [(1, 0)]),
    (DC(Leaf(4)), {"leaf": {"x": 4, "y": 0}, "n": 1}, ((4, 0), 1)),
    (collections.defaultdict(list, a=[Leaf(1)]), collections.defaultdict(list, a=[{"x": 1, "y": 0}]),
     collections.defaultdict(list, a=[(1, 0)])),
], ids=lambda v: type(v).__name__)
def test_nested_values_become_plain_data(value, as_dict, as_tuple):
    outer = Node("top", value)
    d, t = asdict(outer, recurse=True), astuple(outer, recurse=True)
    assert d == {"value": "top", "children": as_dict}
    assert t == ("top", as_tuple)
    # Plain types for fennic's containers; the container types of the rest.
    assert type(d["children"]) is type(as_dict) and type(t[1]) is type(as_tuple)
    if isinstance(value, collections.defaultdict):
        assert d["children"].default_factory is list


def test_default_stays_flat():
    inner = Leaf(1)
    outer = Node(inner, [inner])
    assert asdict(outer) == {"value": inner, "children": [inner]}
    assert asdict(outer, recurse=False)["value"] is inner
    assert astuple(outer)[1] is outer.children


def test_leaves_are_deep_copied_and_nothing_is_shared():
    tags = {"a", "b"}
    outer = Node(tags, [[1, 2]])
    d = asdict(outer, recurse=True)
    assert d == {"value": tags, "children": [[1, 2]]}
    assert d["value"] is not tags and d["children"][0] is not outer.children[0]


def test_shared_values_are_converted_wherever_they_occur():
    leaf = Leaf(1)
    d = asdict(Node(leaf, [leaf, leaf]), recurse=True)
    assert d["children"] == [d["value"], d["value"]]


def _record_in_itself():
    node = Node(0)
    node.children.append(node)
    return node, node.children.clear


def _list_in_itself():
    node = Node(0)
    node.children.append(node.children)
    return node, node.children.clear


def _dict_in_itself():
    d = {}
    d["me"] = d
    return Node(d), d.clear


def _slimvec_in_itself():
    v = slimvec_fromargs()
    v.append(v)
    return Node(v), lambda: v.remove(v)


# Collector-free records and containers leave cycles to their owner: each
# case returns the function that breaks its cycle.
@pytest.mark.parametrize("make_cycle", [_record_in_itself, _list_in_itself, _dict_in_itself,
                                        _slimvec_in_itself])
@pytest.mark.parametrize("convert", [asdict, astuple])
def test_a_cycle_raises_value_error(make_cycle, convert):
    root, break_cycle = make_cycle()
    try:
        with pytest.raises(ValueError, match=r"contains itself"):
            convert(root, recurse=True)
    finally:
        break_cycle()


def test_deep_nesting_needs_no_interpreter_recursion():
    node = Node(0)
    for i in range(1, 50_000):
        node = Node(i, [node])
    d = asdict(node, recurse=True)
    depth = 0
    while d["children"]:
        d, depth = d["children"][0], depth + 1
    assert depth == 49_999


def test_bad_keywords_and_failing_truth_values():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(TypeError, match=r"asdict\(\) got an unexpected keyword argument 'deep'"):
        asdict(Leaf(1), deep=True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'deep'"):
        astuple(Leaf(1), recurse=True, deep=True)
    with pytest.raises(ZeroDivisionError):
        astuple(Leaf(1), recurse=Bad())
    with pytest.raises(TypeError, match="must be a record"):
        asdict([1], recurse=True)


def test_make_class_records_and_empty_fields_convert():
    M = make_class("M", "a b", defaults=(None,))
    assert asdict(M(Leaf(1)), recurse=True) == {"a": {"x": 1, "y": 0}, "b": None}
    assert astuple(make_class("E", "")(), recurse=True) == ()


# --- JSON recipes of the API reference --------------------------------------

REFERENCE = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "api.md").read_text()


def _recipes():
    section = REFERENCE.split("## Serialisation", 1)[1]
    return re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)


@pytest.mark.parametrize("index", range(2))
def test_json_recipes_run_as_written(index, capsys):
    if index == 1:
        pytest.importorskip("msgspec")
    recipe = _recipes()[index]
    exec(compile(recipe, f"api.md recipe {index}", "exec"), {"__name__": "recipe"})
    printed = capsys.readouterr().out.splitlines()
    expected = [line.split("# ", 1)[1].strip() for line in recipe.splitlines()
                if line.lstrip().startswith("print(") and "# " in line]
    assert printed == expected and expected


class Marker:
    """A heap object whose reference count shows whether it leaked."""


MARK = Marker()


def _convert_cycle():
    node, break_cycle = _record_in_itself()
    node.value = MARK
    try:
        asdict(node, recurse=True)
    finally:
        break_cycle()


@pytest.mark.parametrize("operation, raises", [
    (lambda: asdict(Node(MARK, [Leaf(MARK), {"k": slimrow(MARK)}]), recurse=True), None),
    (lambda: astuple(Node(MARK, [Leaf(MARK)]), recurse=True), None),
    (lambda: asdict(Node(MARK), deep=MARK), TypeError),
    (_convert_cycle, ValueError),
    (lambda: Node(MARK).__reduce_ex__(5), None),
    (lambda: Factory(MARK).__reduce__(), None),
], ids=["asdict", "astuple", "bad keyword", "cycle", "reduce_ex", "factory reduce"])
def test_conversions_and_reductions_leak_nothing(assert_no_leak, operation, raises):
    assert_no_leak(operation, MARK, Node, Leaf, n=300, raises=raises, max_bytes=8192)
