"""Checks of the measuring machinery itself: ``python -m pytest bench``.

A benchmark that reports a wrong figure is worse than none, so the memory
count is checked against sizes CPython fixes, and the report against
hand-made figures.  No timing is asserted.
"""

from __future__ import annotations

import os
import pickle

import pytest

from bench import goals, harness
from bench.harness import QUICK, Bench, Figure, bytes_per_instance, time_group
from bench.report import Section, render_section


class Slots3:
    __slots__ = ("a", "b", "c")


_a, _b, _c = object(), object(), object()


@pytest.mark.parametrize("make, size", [
    # 16 collector header + 24 var header + 3 items; the free list is drained.
    (lambda: (_a, _b, _c), 64),
    # collector-free: the object header only
    (object, 16),
    # 16 collector header + 16 header + 3 slots
    (Slots3, 56),
    # 16 collector header + 40 list header; the empty list has no item array
    (list, 56),
])
def test_bytes_per_instance_is_exact(make, size):
    assert bytes_per_instance(make, 20_000) == size


def test_time_group_reports_failures_and_absent_operations_without_raising():
    figures = time_group({
        "works": (Bench("x + 1", unroll=5), {"x": 1}),
        "fails": (Bench("x.missing"), {"x": 1}),
        "absent": None,
    }, QUICK)
    assert figures["works"].value > 0 and len(figures["works"].samples) == QUICK.repeats
    assert "AttributeError" in figures["fails"].error and figures["fails"].value is None
    assert "absent" not in figures


def test_a_statement_failing_after_calibration_loses_its_figure_only():
    # "flaky" is calibrated first; calibrating "steady" then breaks it, so
    # it fails in the sampling rounds.
    state = {"broken": False}

    def flaky():
        if state["broken"]:
            raise RuntimeError("gave out")

    def breaks_flaky():
        state["broken"] = True

    figures = time_group({"flaky": (Bench("f()"), {"f": flaky}),
                          "steady": (Bench("g()"), {"g": breaks_flaky})}, QUICK)
    assert figures["flaky"].error == "RuntimeError: gave out"
    assert figures["steady"].value > 0


def test_prepare_runs_outside_the_timed_statement_once_per_loop():
    made = []
    ns = {"fresh": lambda: made.append(1) or [], "x": 0}
    figures = time_group({"one": (Bench("_it.append(x)", prepare="fresh()"), ns)}, QUICK)
    assert figures["one"].error is None
    assert len(made) > QUICK.repeats  # one fresh container per loop, samples included


def test_prepared_values_are_made_and_dropped_in_bounded_batches(monkeypatch):
    # A sample of many loops must not hold all its prepared values at once:
    # their memory would grow with the calibrated loop count.
    monkeypatch.setattr(harness, "PREPARED_OPS", 40)
    live = {"now": 0, "most": 0}

    class Fresh(list):
        def __init__(self):
            live["now"] += 1
            live["most"] = max(live["most"], live["now"])

        def __del__(self):
            live["now"] -= 1

    run = harness.compile_bench(Bench("_it.append(x)", prepare="Fresh()", per=10),
                                {"Fresh": Fresh, "x": 0})
    assert run(1000) > 0
    assert live == {"now": 0, "most": 4}


@pytest.fixture
def section():
    sec = Section("records3", "Records", ["tuple", "dataclass", "__slots__"], ["datastruct"],
                  floor="floor")
    sec.add("bytes per instance", "B", {
        "tuple": Figure(64), "dataclass": Figure(56), "__slots__": Figure(56),
        "datastruct": Figure(40)})
    sec.add("==", "ns", {
        "tuple": Figure(20), "dataclass": Figure(error="boom"), "floor": Figure(16),
        "datastruct": Figure(25)})
    sec.add("read a field", "ns", {"__slots__": Figure(8.0), "datastruct": Figure(8.2)})
    sec.add("hash", "ns", {"datastruct": Figure(30)})  # no peer measured
    return sec


@pytest.mark.parametrize("label, best, ratio", [
    ("bytes per instance", ("dataclass", 56), 40 / 56),
    ("==", ("tuple", 20), 25 / 20),  # the failed peer does not count as best
    ("hash", None, None),
])
def test_ratio_is_to_the_best_measured_peer(section, label, best, ratio):
    row = section.row(label)
    assert row.best_peer(section.peers) == best
    assert row.ratio("datastruct", section.peers) == (pytest.approx(ratio) if ratio else None)


def test_render_marks_errors_and_missing_figures(section):
    text = render_section(section)
    assert "error: dataclass (==): boom" in text
    hash_line = next(line for line in text.splitlines() if line.startswith("hash"))
    # figure, no ratio to a peer or the floor, no best peer
    assert hash_line.split()[-4:] == ["30.0", "-", "-", "-"]


def test_the_floor_type_is_a_reference_column_never_the_best_peer(section):
    row = section.row("==")
    assert row.best_peer(section.peers) == ("tuple", 20)  # the floor's 16 is lower
    assert row.ratio_to("datastruct", section.floor) == pytest.approx(25 / 16)
    assert section.row("hash").ratio_to("datastruct", section.floor) is None
    lines = render_section(section).splitlines()
    assert lines[2].split()[-6:] == ["floor", "datastruct", "ratio", "/floor", "best", "peer"]
    eq_line = next(line for line in lines if line.startswith("== "))
    assert eq_line.split()[-5:] == ["16.0", "25.0", "1.25x", "1.56x", "tuple"]


def test_goals_mark_met_missed_and_unmeasured(section):
    results = {g["goal"]: g for g in goals.check([section])}
    assert results["datastruct, 3 fields: 16 bytes fewer than dataclass"]["met"] is True
    assert results["datastruct, 3 fields: 24 bytes fewer than tuple"]["met"] is True
    assert results["3 fields: datastruct == no slower than tuple"]["met"] is False
    assert results["3 fields: datastruct field read within 1.05x of __slots__"]["met"] is True
    assert results["3 fields: datastruct hash no slower than tuple"]["met"] is None
    assert results["3 fields: datastruct == within 1.10x of the floor type"]["met"] is False
    text = goals.render(list(results.values()))
    assert "[MISSED] 3 fields: datastruct == no slower than tuple: 1.25x" in text


def test_generated_peer_classes_pickle_and_order():
    # The report pickles and compares peers' instances: every generated class
    # must be reachable under its module and name, and order like a tuple.
    from bench import records

    peers, _, _ = records.make_impls(3)
    for impl in peers:
        ns = records.namespace(impl, 3)
        assert pickle.loads(pickle.dumps(ns["o"])) == ns["o"], impl.name
        assert ns["h"] == ns["h2"] and ns["h"] < ns["h3"], impl.name


# ---------------------------------------------------------------------------
# The floor types: built from bench/floor/ with the running interpreter.

def _classic_tuple_hash(items):
    x, mult, mask = 0x345678, 1000003, (1 << 64) - 1
    for i, item in enumerate(items):
        x = ((x ^ (hash(item) & mask)) * mult) & mask
        mult = (mult + 82520 + 2 * (len(items) - 1 - i)) & mask
    x = (x + 97531) & mask
    x = x - (1 << 64) if x >= 1 << 63 else x
    return -2 if x == -1 else x


@pytest.fixture(scope="module")
def floorrow():
    from bench import floor
    return floor.load("floorrow").floorrow


def test_every_floor_source_builds_into_a_loadable_module():
    from bench import floor
    for name, path in floor.build_all().items():
        assert os.path.basename(path).startswith(name + ".")
        assert floor.load(name).__file__ == path


@pytest.mark.parametrize("items", [(), (0,), (1, "a", 2.5), tuple(range(10)), (None, -1)])
def test_floorrow_is_a_tuple_of_its_arguments(floorrow, items):
    row = floorrow(*items)
    assert len(row) == len(items) and list(row) == list(items)
    assert [row[i] for i in range(-len(items), len(items))] == list(items) * 2
    assert hash(row) == _classic_tuple_hash(items)
    assert row == floorrow(*items) and not row != floorrow(*items)


@pytest.mark.parametrize("a, b", [((1, 5), (2, 0)), ((1, 4), (1, 5)), ((1,), (1, 0)), ((), (0,))])
def test_floorrow_orders_like_a_tuple(floorrow, a, b):
    x, y = floorrow(*a), floorrow(*b)
    assert (x < y, x <= y, x > y, x >= y, x == y) == (a < b, a <= b, a > b, a >= b, a == b)


def test_floorrow_errors(floorrow):
    with pytest.raises(IndexError):
        floorrow(1, 2)[2]
    with pytest.raises(TypeError):
        hash(floorrow(1, []))
    with pytest.raises(TypeError):
        floorrow(1, x=2)
    assert floorrow(1).__eq__((1,)) is NotImplemented


@pytest.mark.parametrize("name", ["tuple", "datastruct"])
def test_workload_child_builds_collects_and_reads_its_peak(name):
    from bench import workload
    got = workload._run_child(name, 1000)
    assert set(got) == {"build", "collect", "peak"}, got
    assert got["build"] > 0 and got["collect"] > 0 and got["peak"] > 1


def test_workload_child_failure_is_reported_not_raised():
    from bench import workload
    assert "StopIteration" in workload._run_child("no such peer", 10)
