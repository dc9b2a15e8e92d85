"""Shared test helpers: the leak check, sanitizer-aware skips, hypothesis profiles."""

import gc
import os
import sys
import tracemalloc

import pytest
from hypothesis import HealthCheck, settings

pytest_plugins = ("pytester",)

# `make asan` sets FENNIC_ASAN=1 while it runs the suite under the sanitizers.
UNDER_ASAN = os.environ.get("FENNIC_ASAN") == "1"

# Hypothesis profiles, chosen by FENNIC_HYPOTHESIS_PROFILE (`.ci/run` selects
# "ci", `make asan` "asan"; with CI set and no profile named, hypothesis itself
# loads "ci").  Timing on a shared CI machine or under the
# sanitizers says nothing about correctness, so neither has a deadline.
settings.register_profile(
    "ci",
    deadline=None,
    max_examples=60,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile("asan", settings.get_profile("ci"), max_examples=20)
if os.environ.get("FENNIC_HYPOTHESIS_PROFILE"):
    settings.load_profile(os.environ["FENNIC_HYPOTHESIS_PROFILE"])


def _sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def pytest_configure(config):
    if UNDER_ASAN and not _sanitizer_loaded():
        raise pytest.UsageError("FENNIC_ASAN=1 but the sanitizer runtime is not loaded; use `make asan`")
    config.addinivalue_line(
        "markers",
        "no_asan(reason): skip this test under `make asan`; the reason is required "
        "and says why the test cannot run under the sanitizers",
    )


def pytest_collection_modifyitems(config, items):
    for item in items:
        marker = item.get_closest_marker("no_asan")
        if marker is None:
            continue
        reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "")
        if not reason:
            raise pytest.UsageError(f"{item.nodeid}: no_asan needs a reason")
        if UNDER_ASAN:
            item.add_marker(pytest.mark.skip(reason=f"under the sanitizers: {reason}"))


# --------------------------------------------------------------------------
# Leak check
# --------------------------------------------------------------------------

# A reference count this high belongs to an immortal object (None, small ints,
# interned strings...): it never changes, so it cannot reveal a leak.
_IMMORTAL_REFCOUNT = 1 << 30


def _call(fn, raises):
    if raises is None:
        fn()
        return
    try:
        fn()
    except raises:
        return
    raise AssertionError(f"{fn!r} did not raise {raises!r}")


def assert_no_leak(fn, *objects, n=1000, warmup=50, raises=None, max_bytes=None):
    """Call ``fn()`` ``n`` times and assert that nothing is left behind.

    After ``warmup`` calls (which fill caches, free lists and specialised
    bytecode), the reference count of each object in ``objects`` must come
    back exactly, and the memory traced by tracemalloc may grow by no more
    than ``max_bytes`` (default: 4 bytes per call, at least 1 KiB); memory
    that grows past it in one round of ``n`` calls but not in one of the next
    two is a cache settling, not a leak.  With the
    default ``n``, the smallest object leaked per call (16 bytes) or one
    pointer stored per call (8 bytes) is above that bound.  Keep ``n`` in the
    hundreds at least; a slow operation can lower it and accept that only
    leaks of whole objects are then seen.

    ``raises`` is an exception type (or tuple) that every call must raise: the
    failure path of an operation is checked the same way as its success path.
    """
    def refcounts():
        return [sys.getrefcount(obj) for obj in objects]

    immortal = [obj for obj, count in zip(objects, refcounts()) if count >= _IMMORTAL_REFCOUNT]
    if immortal:
        raise ValueError(f"{immortal[0]!r} is immortal; its reference count cannot show a leak")
    if max_bytes is None:
        max_bytes = max(1024, 4 * n)

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        for _ in range(warmup):
            _call(fn, raises)
        gc.collect()
        before_snapshot = tracemalloc.take_snapshot()
        refs_before = refcounts()

        def run_round():
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(n):
                _call(fn, raises)
            gc.collect()
            return tracemalloc.get_traced_memory()[0] - start

        mem_growth = run_round()
        problems = [
            f"reference count of {obj!r:.80} changed by {after - before:+d} over {n} calls"
            for obj, before, after in zip(objects, refs_before, refcounts())
            if after != before
        ]
        for _ in range(2):
            if mem_growth <= max_bytes or problems:
                break
            # Interpreter caches (pickle's, the allocator's arenas) can still
            # grow a round or two after the warm-up, more so on a busy machine
            # where earlier tests left the allocator fragmented; a leak grows
            # again in every round.
            mem_growth = run_round()
        if mem_growth > max_bytes:
            top = tracemalloc.take_snapshot().compare_to(before_snapshot, "lineno")[:3]
            problems.append(
                f"traced memory grew by {mem_growth} bytes over {n} calls "
                f"(limit {max_bytes}); largest growth at: " + "; ".join(map(str, top))
            )
        assert not problems, "leak in " + repr(fn) + ":\n  " + "\n  ".join(problems)
    finally:
        if started:
            tracemalloc.stop()


@pytest.fixture(scope="session", name="assert_no_leak")
def assert_no_leak_fixture():
    """The leak check, as a fixture: ``assert_no_leak(fn, *objects, n=..., raises=...)``."""
    return assert_no_leak


# --------------------------------------------------------------------------
# Record classes
# --------------------------------------------------------------------------


@pytest.fixture
def record_class():
    """Builds a record class: ``record_class("x y", base=slotbase, use_dict=True)``."""
    from fennic import datastruct, datatype

    def build(fields="x y z", *, base=datastruct, name="P", **options):
        annotations = {field: object for field in fields.split()}
        return datatype(name, (base,), {"__annotations__": annotations}, **options)

    return build
