# fennic: `make test` builds the package into .venv and runs the test suite.

SHELL := /bin/bash

# Python 3.12: `python3.12` (resolved through pyenv by .python-version), else
# the newest pyenv 3.12 install.  `make PYTHON=/path/to/python3.12` overrides.
PYTHON ?= $(shell command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1 \
            && echo python3.12 || ls -d $$HOME/.pyenv/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)

VENV := .venv
VPY := $(VENV)/bin/python
BUILD_DEPS := 'scikit-build-core>=0.10' 'cmake>=3.21' ninja

.PHONY: build test clean bench bench-quick

$(VPY):
	@test -n "$(PYTHON)" || { echo "Python 3.12 not found; set PYTHON=" >&2; exit 1; }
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
	$(VPY) -m pytest -q tests

# The benchmark peers of the `bench` extra, one at a time: a peer that cannot
# be installed here is left out of the report, not a reason to stop.
BENCH_PEERS = $(shell $(VPY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"])')

bench: build
	@for peer in $(BENCH_PEERS); do \
	    $(VPY) -m pip install --quiet "$$peer" \
	        || echo "bench: could not install $$peer; the report leaves it out" >&2; \
	done
	$(VPY) -m bench --json --chart $(ARGS)

bench-quick:
	$(MAKE) bench ARGS=--quick

clean:
	rm -rf build $(VENV) .pytest_cache
