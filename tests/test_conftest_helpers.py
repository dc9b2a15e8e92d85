"""The shared test helpers must catch what they claim to catch."""

import ctypes
import pickle
import sys
import tracemalloc

import pytest


@pytest.fixture
def leak_ref():
    """``leak_ref(obj)`` takes a reference to ``obj`` that nothing gives back,
    as a C function missing a Py_DECREF would; the fixture returns them at
    teardown so the deliberate leak does not outlive the test."""
    # Addresses go into a preallocated C array, so recording a leak neither
    # allocates nor holds a reference of its own.
    leaked = (ctypes.c_void_p * 20_000)()
    count = 0

    def leak(obj):
        nonlocal count
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
        leaked[count] = id(obj)
        count += 1

    yield leak
    for address in leaked[:count]:
        ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(address))


class Box:
    pass


def _bounded_cache():
    cache = []

    def op():
        if len(cache) < 10:  # fills during warm-up, then stays put
            cache.append(object())
        return list(cache)

    return op


@pytest.mark.parametrize(
    "make_op",
    [
        pytest.param(lambda box: lambda: [box, box, {"k": box}], id="containers"),
        pytest.param(lambda box: lambda: pickle.loads(pickle.dumps([1, "x", (2.5,)])), id="pickle"),
        pytest.param(lambda box: lambda: bytes(1 << 20), id="large-temporary"),
        pytest.param(lambda box: _bounded_cache(), id="cache-filled-in-warm-up"),
    ],
)
def test_clean_operation_passes(assert_no_leak, make_op):
    box = Box()
    assert_no_leak(make_op(box), box)


def test_clean_failing_operation_passes(assert_no_leak):
    box = Box()

    def op():
        raise KeyError(box)  # the exception and its traceback refer to box

    assert_no_leak(op, box, raises=KeyError)


def _growing_list():
    kept = []
    return lambda: kept.append(3000)  # one pointer (8 bytes) per call, amortised


@pytest.mark.parametrize(
    "leaky, expected",
    [
        # One reference per call on a live object: no memory grows, only the count.
        pytest.param(lambda box, leak: lambda: leak(box), "reference count", id="reference"),
        # A fresh 16-byte object per call that nothing can reach any more.
        pytest.param(lambda box, leak: lambda: leak(object()), "traced memory", id="object"),
        pytest.param(lambda box, leak: _growing_list(), "traced memory", id="growing-list"),
    ],
)
def test_leak_is_flagged(assert_no_leak, leak_ref, leaky, expected):
    box = Box()
    with pytest.raises(AssertionError, match=expected):
        assert_no_leak(leaky(box, leak_ref), box)


def test_leak_on_failure_path_is_flagged(assert_no_leak, leak_ref):
    box = Box()

    def op():
        leak_ref(box)
        raise ValueError("bad input")

    with pytest.raises(AssertionError, match=r"reference count of .*Box.* changed by \+1000 over 1000"):
        assert_no_leak(op, box, raises=ValueError)


def test_expected_exception_must_be_raised(assert_no_leak):
    with pytest.raises(AssertionError, match="did not raise"):
        assert_no_leak(lambda: None, raises=ValueError)


def test_unexpected_exception_propagates(assert_no_leak):
    def op():
        raise TypeError("not the expected kind")

    with pytest.raises(TypeError, match="not the expected kind"):
        assert_no_leak(op, raises=ValueError)


@pytest.mark.parametrize("obj", [
    None, 1, "", (),
    pytest.param("interned", marks=pytest.mark.skipif(
        sys.version_info >= (3, 13), reason="3.13 interns strings without making them immortal")),
], ids=repr)
def test_immortal_object_is_refused(assert_no_leak, obj):
    # Its reference count never moves, so checking it would prove nothing.
    with pytest.raises(ValueError, match="immortal"):
        assert_no_leak(lambda: None, obj)


@pytest.mark.parametrize("tracing", [False, True])
def test_tracemalloc_state_is_kept(assert_no_leak, tracing):
    if tracing:
        tracemalloc.start()
    try:
        assert_no_leak(lambda: [], n=10, warmup=1)
        assert tracemalloc.is_tracing() == tracing
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("asan", ["0", "1"])
def test_no_asan_marker(pytester, monkeypatch, request, asan):
    monkeypatch.setenv("FENNIC_ASAN", asan)
    pytester.makeconftest(request.path.with_name("conftest.py").read_text())
    pytester.makepyfile(
        """
        import pytest

        @pytest.mark.no_asan(reason="needs a deep C stack")
        def test_deep():
            pass
        """
    )
    result = pytester.runpytest_subprocess()
    with open("/proc/self/maps") as maps:
        sanitized = "libasan" in maps.read()  # inherited by the inner run
    if asan == "0":
        result.assert_outcomes(passed=1)
    elif sanitized:
        result.assert_outcomes(skipped=1)
    else:  # a run that claims the sanitizers without them is refused
        assert result.ret != 0
        result.stderr.fnmatch_lines(["*sanitizer runtime is not loaded*"])


def test_no_asan_marker_needs_a_reason(pytester, request):
    pytester.makeconftest(request.path.with_name("conftest.py").read_text())
    pytester.makepyfile(
        """
        import pytest

        @pytest.mark.no_asan
        def test_deep():
            pass
        """
    )
    result = pytester.runpytest_subprocess()
    assert result.ret != 0
    result.stderr.fnmatch_lines(["*no_asan needs a reason*"])
