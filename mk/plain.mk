# The whole suite against a build without the fast paths (CORVALITH_FAST_PATHS=OFF): the bindings
# on pybind11's plain paths alone, in an environment and build directory of their own, so the
# plain path stays correct and the fast one stays an optimisation. Not part of `make test`.

PLAIN_VENV := .venv-plain
PLAIN_PY := $(PLAIN_VENV)/bin/python
PLAIN_BUILD_DIR := build/plain

.PHONY: plaintest

$(PLAIN_VENV)/.deps: pyproject.toml
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 (python3.13) was not found" >&2; exit 1; }
	@echo "Setting up $(PLAIN_VENV) for the build without fast paths (once)..."
	$(PYTHON313) -m venv $(PLAIN_VENV)
	$(PLAIN_PY) -m pip install -q --upgrade pip
	$(PLAIN_PY) -m pip install -q $(BUILD_REQS) $(TEST_REQS) $(call extra,examples)
	touch $@

$(PLAIN_VENV)/.installed: $(PLAIN_VENV)/.deps $(SOURCES)
	@echo "Building the extensions without fast paths (a minute or two)..."
	flock $(PLAIN_VENV)/.build-lock $(PLAIN_PY) -m pip install -q --no-build-isolation --no-deps \
		-C build-dir=$(PLAIN_BUILD_DIR) -C cmake.define.CORVALITH_WERROR=ON \
		-C cmake.define.CORVALITH_FAST_PATHS=OFF $(call core_dir,$(PLAIN_PY)) .
	touch $@

plaintest: $(PLAIN_VENV)/.installed
	$(PLAIN_PY) -m pytest -q -p no:cacheprovider
