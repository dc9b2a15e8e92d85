"""Record classes pickled by value (cloudpickle) come back with their layout.

A class defined in a script's ``__main__`` is pickled by value there, and
loaded in a second interpreter that never saw it.  The loader then defines
the same classes itself from the same source and compares every pair: type
slots, sizes, offsets, flags, fields, defaults, options, and what records do.
"""

import json
import pathlib
import pickle
import subprocess
import sys
import textwrap
import types
import typing

import pytest

cloudpickle = pytest.importorskip("cloudpickle")

from fennic import Factory, datastruct, slotbase  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent

# Every class has a required first field `x`; the others have defaults.
CLASSES = textwrap.dedent('''
    import typing
    from fennic import Factory, datastruct, make_class, slotbase

    OPTIONS = ["readonly", "hashable", "iterable", "sequence", "mapping", "gc",
               "deep_dealloc", "copy_default", "use_dict", "use_weakref",
               "immutable_type"]

    def _stamp():
        return "fresh"

    CLASSES = {}
    for base in (slotbase, datastruct):
        for option in OPTIONS + ["fast_new=False", "plain"]:
            key, _, value = option.partition("=")
            kwds = {} if key == "plain" else {key: value != "False"}
            ns = {"__module__": __name__, "__qualname__": f"{base.__name__}_{key}",
                  "__annotations__": {"x": int, "tags": list, "stamp": str},
                  "tags": Factory(list), "stamp": Factory(_stamp)}
            cls = type(base)(ns["__qualname__"], (base,), ns, **kwds)
            CLASSES[cls.__qualname__] = cls

    class Point(datastruct, hashable=True, iterable=True):
        x: int
        y: int = 0
        label: str = "origin"

        def __post_init__(self):
            self.label = self.label.upper()

        def norm1(self):
            return abs(self.x) + abs(self.y)

        @classmethod
        def origin(cls):
            return cls(0)

        @property
        def flipped(self):
            return type(self)(self.y, self.x)

    class Base(slotbase, use_dict=True, gc=True):
        x: int
        children: list = Factory(list)

    class Child(Base, readonly=True, use_weakref=True):
        extra: int = 7

        def total(self):
            return self.x + self.extra

    class Frozen(slotbase, immutable_type=True, readonly=True, hashable=True):
        x: int
        y: float = 0.5

        def __repr__(self):
            return f"Frozen<{self.x}, {self.y}>"

        def double(self):
            return Frozen(self.x * 2, self.y)

    class FrozenChild(Frozen):
        z: int = 3

    class Init(slotbase):
        x: int
        y: int = 0

        def __init__(self, x, y=0):
            self.x, self.y = x * 10, y

    T = typing.TypeVar("T")

    class Generic_(datastruct, typing.Generic[T]):
        x: T
        y: int = 1

    Made = make_class("Made", "x y", defaults=(Factory(dict),), module=__name__,
                      hashable=True, use_dict=True)
    for cls in (Point, Base, Child, Frozen, FrozenChild, Init, Generic_, Made):
        CLASSES[cls.__qualname__] = cls
''')

DUMP = CLASSES + textwrap.dedent('''
    import sys, cloudpickle
    records = {name: cls(1) for name, cls in CLASSES.items()}
    records["Point"] = Point(3, -4, "p")
    records["Child"] = Child(2, [Child(5)], 9)
    with open(sys.argv[1], "wb") as f:
        cloudpickle.dump((CLASSES, records), f)
''')

LOAD = textwrap.dedent('''
    import gc, json, pickle, sys, types, weakref
    sys.path.insert(0, sys.argv[2])
    from typeslots import slot, _OFFSETS
    import fennic

    with open(sys.argv[1], "rb") as f:
        loaded, records = pickle.load(f)
    assert "twin" not in sys.modules
    twin = types.ModuleType("twin")
    exec(compile(sys.argv[3], "twin", "exec"), twin.__dict__)
    FLAGS = (1 << 14) | (1 << 10) | (1 << 9) | (1 << 8) | (1 << 5) | (1 << 6) | (1 << 4) | (1 << 3)

    def defaults(cls):
        vals = cls.__dict__.get("__default_vals__")
        return None if vals is None else [
            v.__reduce__()[1][0].__name__ if type(v) is fennic.Factory else repr(v) for v in vals]

    def refused(exc, fn):
        try:
            fn()
        except exc:
            return True
        return False

    def hashes_by_fields(cls):
        a, b = (fennic.make(cls, [1] * len(cls.__fields__)) for _ in range(2))
        try:
            return hash(a) == hash(b)
        except TypeError:
            return None

    def behaviour(cls, rec):
        fresh = cls(1)
        return {
            "values": repr(fennic.astuple(rec)),
            "repr": repr(rec).replace("twin.", ""),
            "fresh": repr(fresh),
            "factory per record": fresh.tags is not cls(1).tags if "tags" in cls.__fields__ else None,
            "class refuses attributes": refused(TypeError, lambda: setattr(cls, "attr", 1)),
            "field readonly": refused(AttributeError, lambda: setattr(fresh, "x", 5)),
            "tracked": gc.is_tracked(fresh),
            "weakref": not refused(TypeError, lambda: weakref.ref(fresh)),
            "dict": not refused(AttributeError, lambda: fresh.__dict__),
            "hash by fields": hashes_by_fields(cls),
            "iter": not refused(TypeError, lambda: list(fresh)),
            "index": not refused(TypeError, lambda: fresh[0]),
            "key": not refused((TypeError, KeyError), lambda: fresh["x"]),
            "match args": cls.__match_args__,
        }

    report = {}
    for name, cls in loaded.items():
        other = twin.CLASSES[name]
        rec = records[name]
        # tp_alloc also tells whether a class has made records yet: both have.
        other_rec = fennic.make(other, fennic.astuple(rec))
        mine = {
            "slots": {s: slot(cls, s) for s in _OFFSETS if s != "tp_flags"},
            "flags": slot(cls, "tp_flags") & FLAGS,
            "fields": cls.__fields__,
            "defaults": defaults(cls),
            "options": dict(cls.__record_options__),
            "record class": type(rec) is cls,
            "behaviour": behaviour(cls, rec),
            "mro": [c.__qualname__ for c in cls.__mro__],
        }
        theirs = dict(mine, slots={s: slot(other, s) for s in mine["slots"]},
                      flags=slot(other, "tp_flags") & FLAGS, fields=other.__fields__,
                      defaults=defaults(other), options=dict(other.__record_options__),
                      behaviour=behaviour(other, other_rec),
                      mro=[c.__qualname__ for c in other.__mro__])
        report[name] = [key for key in mine if repr(mine[key]) != repr(theirs[key])]
        report[name] += [f"{k}: {mine['behaviour'][k]!r} != {theirs['behaviour'][k]!r}"
                         for k in mine["behaviour"] if mine["behaviour"][k] != theirs["behaviour"][k]]
        report[name] += [f"{s}: {mine['slots'][s]} != {theirs['slots'][s]}"
                         for s in mine["slots"] if mine["slots"][s] != theirs["slots"][s]]
    extra = {
        "point": [records["Point"].norm1(), records["Point"].flipped.x,
                  repr(loaded["Point"].origin())],
        "child": [records["Child"].total(), repr(records["Child"].x),
                  type(records["Child"].children[0]) is loaded["Child"]],
        "frozen": [repr(records["Frozen"].double()), repr(loaded["FrozenChild"](4))],
        "init": repr(loaded["Init"](2)),
        "generic": [str(p) for p in loaded["Generic_"].__parameters__],
    }
    print(json.dumps({"report": report, "extra": extra}))
''')


@pytest.fixture(scope="module")
def by_value(tmp_path_factory):
    """Dump in one interpreter, load and compare in another; the comparison."""
    folder = tmp_path_factory.mktemp("by_value")
    script, data = folder / "define.py", folder / "classes.pkl"
    script.write_text(DUMP)
    dumped = subprocess.run([sys.executable, str(script), str(data)], capture_output=True,
                            text=True, cwd=folder)
    assert dumped.returncode == 0, dumped.stderr
    loaded = subprocess.run([sys.executable, "-c", LOAD, str(data), str(HERE), CLASSES],
                            capture_output=True, text=True, cwd=folder)
    assert loaded.returncode == 0, loaded.stderr
    return json.loads(loaded.stdout)


NAMES = ([f"{base}_{option}" for base in ("slotbase", "datastruct")
          for option in ("readonly", "hashable", "iterable", "sequence", "mapping", "gc",
                         "deep_dealloc", "copy_default", "use_dict", "use_weakref",
                         "immutable_type", "fast_new", "plain")]
         + ["Point", "Base", "Child", "Frozen", "FrozenChild", "Init", "Generic_", "Made"])


@pytest.mark.parametrize("name", NAMES)
def test_class_pickled_by_value_matches_the_class_statement(by_value, name):
    assert by_value["report"][name] == []


def test_methods_subclasses_and_generics_work_after_loading(by_value):
    assert by_value["extra"] == {
        "point": [7, -4, "Point(x=0, y=0, label='ORIGIN')"],
        "child": [11, "2", True],
        "frozen": ["Frozen<2, 0.5>", "Frozen<4, 0.5>"],  # the subclass keeps __repr__
        "init": "Init(x=20, y=0)",
        "generic": ["~T"],
    }


# --- in one process ----------------------------------------------------------
# A loader that meets a class it has already rebuilt (or the original) reuses
# it and assigns the pickled namespace to it again.

def _main_class(source, name):
    """A class defined as if in ``__main__``, so that cloudpickle takes it by value."""
    ns = {"__name__": "__main__"}
    exec(textwrap.dedent(source), ns)
    return ns[name]


FROZEN = '''
    from fennic import slotbase, Factory
    class Frozen(slotbase, immutable_type=True):
        x: int
        tags: list = Factory(list)
        def get(self):
            return self.x
'''


def test_reloading_an_immutable_class_reuses_it_and_keeps_it_immutable():
    Frozen = _main_class(FROZEN, "Frozen")
    data = cloudpickle.dumps((Frozen, Frozen(4)))
    for _ in range(2):
        cls, rec = cloudpickle.loads(data)
        assert cls is Frozen and rec.get() == 4
    with pytest.raises(TypeError, match="immutable type"):
        Frozen.get = lambda self: 0
    with pytest.raises(TypeError, match="immutable type"):
        Frozen.other = 1
    assert Frozen(1).get() == 1


def test_an_immutable_class_accepts_only_what_it_already_holds():
    Frozen = _main_class(FROZEN, "Frozen")
    Frozen.__fields__ = ("x", "tags")                 # an equal value: nothing changes
    required = Frozen.__default_vals__[0]
    Frozen.__default_vals__ = (required, Factory(list))  # a Factory of the same callable
    with pytest.raises(TypeError, match="immutable type"):
        Frozen.__fields__ = ("x", "y")
    with pytest.raises(TypeError, match="immutable type"):
        Frozen.__default_vals__ = (required, Factory(dict))
    assert Frozen.__fields__ == ("x", "tags") and Frozen(1).tags == []


def test_original_bases_name_the_record_base_with_the_layout():
    T = typing.TypeVar("T")

    class G(datastruct, typing.Generic[T], hashable=True):
        x: T

    first, rest = types.get_original_bases(G)[0], types.get_original_bases(G)[1:]
    assert first.__mro_entries__(()) == (datastruct,) and rest == (typing.Generic[T],)
    assert (first.fields, first.options["hashable"]) == (("x",), True)
    assert G.__parameters__ == (T,)


def test_a_class_whose_namespace_gives_a_count_of_fields_travels():
    Counted = _main_class('''
        from fennic import slotbase
        class Counted(slotbase):
            __fields__ = 2
            __default_vals__ = (1, 2)
    ''', "Counted")
    data = cloudpickle.dumps(Counted)
    del Counted
    import gc
    gc.collect()
    cls = cloudpickle.loads(data)
    assert cls.__itemsize__ == 2 and len(cls()) == 2


def test_factory_pickles_by_its_callable():
    f = pickle.loads(pickle.dumps(Factory(list)))
    assert type(f) is Factory and f.__reduce__() == (Factory, (list,))

    class P(slotbase):
        x: int
        tags: list = f

    assert P(1).tags == [] and P(1).tags is not P(1).tags


class Plain(datastruct):
    x: int
    y: int = 0


class OwnReduce(slotbase):
    x: int

    def __reduce__(self):
        return (OwnReduce, (self.x + 1,))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_reduce_ex_reduces_records_and_respects_an_own_reduce(protocol):
    assert Plain(1, 2).__reduce_ex__(protocol) == (Plain, (1, 2))
    assert pickle.loads(pickle.dumps(Plain(1, 2), protocol)) == Plain(1, 2)
    assert pickle.loads(pickle.dumps(OwnReduce(1), protocol)).x == 2
