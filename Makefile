# fennic: `make test` builds the package into .venv and runs the test suite.

SHELL := /bin/bash

# Supported interpreters: CPython 3.12 and 3.13.  The default is 3.12:
# `python3.12` (resolved through pyenv by .python-version), else the newest
# pyenv 3.12 install.  `make test PYTHON=python3.13` (or a path) selects
# another supported version; a bare `python3.X` that is not on PATH is looked
# up among the pyenv installs the same way.
find_python = $(shell command -v $(1) >/dev/null 2>&1 && $(1) -c 'import sys' >/dev/null 2>&1 \
            && echo $(1) || ls -d $$HOME/.pyenv/versions/$(patsubst python%,%,$(1))*/bin/$(1) 2>/dev/null | sort -V | tail -n 1)
PYTHON ?= python3.12
override PYTHON := $(or $(call find_python,$(PYTHON)),$(PYTHON))
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)

# Each version has virtual environments of its own: .venv and .venv-asan for
# 3.12, .venv-3.13 and .venv-asan-3.13 for 3.13, and so on.
SUFFIX := $(if $(filter 3.12,$(PYVER)),,-$(PYVER))
VENV := .venv$(SUFFIX)
VPY := $(VENV)/bin/python
BUILD_DEPS := 'scikit-build-core>=0.10' 'cmake>=3.21' ninja

.PHONY: build test asan asan-build clean bench bench-quick check-python

check-python:
	@test -n "$(PYVER)" || { echo "$(PYTHON) not found: install CPython 3.12 or 3.13, or set PYTHON=" >&2; exit 1; }
	@case "$(PYVER)" in 3.12|3.13) ;; *) echo "fennic supports CPython 3.12 and 3.13, not $(PYVER) ($(PYTHON))" >&2; exit 1;; esac

$(VPY): | check-python
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

# Editable install that rebuilds the extensions on import, so tests always run
# the current C++ sources.
build: $(VPY)
	$(VPY) -m pip install --quiet $(BUILD_DEPS)
	$(VPY) -m pip install --quiet --no-build-isolation \
	    -Ceditable.rebuild=true -Ceditable.verbose=false -e '.[test]'
	$(VPY) -c 'import fennic'

test: build
	$(VPY) -m pytest -q tests bench

# --- Sanitizers -------------------------------------------------------------
# `make asan` builds the extensions with AddressSanitizer and
# UndefinedBehaviorSanitizer into their own venv and build folder (the normal
# .venv is left alone) and runs the whole suite with the sanitizer runtime
# preloaded into the (uninstrumented) interpreter.
ASAN_VENV := .venv-asan$(SUFFIX)
ASAN_PY := $(ASAN_VENV)/bin/python
LIBASAN = $(shell $(CXX) -print-file-name=libasan.so)
LIBUBSAN = $(shell $(CXX) -print-file-name=libubsan.so)

$(ASAN_PY): | check-python
	$(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install --quiet --upgrade pip

# A regular (not editable) install: an editable one would rebuild on import,
# running CMake under the preloaded sanitizer runtime.  Debug keeps assert()
# and the interpreter headers' own checks on; CMake adds -O1 -g.
asan-build: $(ASAN_PY)
	$(ASAN_PY) -m pip install --quiet $(BUILD_DEPS)
	$(ASAN_PY) -m pip install --quiet --no-build-isolation \
	    -Cbuild-dir=build/asan/{wheel_tag} -Ccmake.build-type=Debug \
	    -Ccmake.define.FENNIC_SANITIZE=ON '.[test]'

# Any report ends the process with status 99, whatever pytest thought of the
# test.  PYTHONMALLOC=malloc sends every object allocation through malloc, so
# that the sanitizer sees object bounds and use after free.  Allocations too
# large to satisfy return NULL (MemoryError) rather than abort, as they do
# without the sanitizer.  Leak checking runs at exit with the interpreter's own
# never-freed blocks suppressed (tests/lsan.supp).  Leak reports show short
# allocation stacks because the interpreter has no frame pointers; for a full
# stack run `make asan ASAN_EXTRA=fast_unwind_on_malloc=0` (much slower).
SAN_EXIT := 99
ASAN_OPTIONS_ALL := detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=$(SAN_EXIT):allocator_may_return_null=1$(if $(ASAN_EXTRA),:$(ASAN_EXTRA))
LSAN_OPTIONS_ALL := suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
UBSAN_OPTIONS_ALL := halt_on_error=1:print_stacktrace=1:exitcode=$(SAN_EXIT)

asan: asan-build
	@test -f "$(LIBASAN)" -a -f "$(LIBUBSAN)" || { echo "sanitizer runtimes of $(CXX) not found" >&2; exit 1; }
	LD_PRELOAD="$(LIBASAN) $(LIBUBSAN)" PYTHONMALLOC=malloc FENNIC_ASAN=1 \
	ASAN_OPTIONS=$(ASAN_OPTIONS_ALL) LSAN_OPTIONS=$(LSAN_OPTIONS_ALL) \
	UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) FENNIC_HYPOTHESIS_PROFILE=$${FENNIC_HYPOTHESIS_PROFILE:-asan} \
	    $(ASAN_PY) -m pytest -q --capture=sys $(or $(PYTEST_ARGS),tests)

# --- Benchmarks -------------------------------------------------------------
# `make bench` prints the side-by-side report (`make bench-quick`, or
# `make bench ARGS=--quick`, for a first look).  It installs the benchmark
# peers of the `bench` extra one at a time: a peer that cannot be installed
# here is left out of the report, not a reason to stop.
BENCH_PEERS = $(shell $(VPY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"])')

bench: build
	@for peer in $(BENCH_PEERS); do \
	    $(VPY) -m pip install --quiet "$$peer" \
	        || echo "bench: could not install $$peer; the report leaves it out" >&2; \
	done
	$(VPY) -m bench.floor
	$(VPY) -m bench --json --chart $(ARGS)

bench-quick:
	$(MAKE) bench ARGS=--quick

clean:
	rm -rf build .venv .venv-* .pytest_cache
