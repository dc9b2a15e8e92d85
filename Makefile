# fennic: `make test` builds the package into .venv and runs the test suite.

SHELL := /bin/bash

# Python 3.12: `python3.12` (resolved through pyenv by .python-version), else
# the newest pyenv 3.12 install.  `make PYTHON=/path/to/python3.12` overrides.
PYTHON ?= $(shell command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1 \
            && echo python3.12 || ls -d $$HOME/.pyenv/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)

VENV := .venv
VPY := $(VENV)/bin/python
BUILD_DEPS := 'scikit-build-core>=0.10' 'cmake>=3.21' ninja

.PHONY: build test clean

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

clean:
	rm -rf build $(VENV) .pytest_cache
