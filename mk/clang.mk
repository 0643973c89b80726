# The whole suite against a clang build (core and both modules), in an environment and build
# directory of their own so that the default GCC build in .venv is left as it is. clang is
# installed with apt-get when it is missing (as root). Not part of `make test`.

CLANG_CXX ?= clang++
CLANG_VENV := .venv-clang
CLANG_PY := $(CLANG_VENV)/bin/python
CLANG_BUILD_DIR := build/clang

.PHONY: clangtest clang-compiler

clang-compiler:
	@command -v $(CLANG_CXX) >/dev/null || { [ "$$(id -u)" = 0 ] && apt-get update -q >/dev/null && \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang >/dev/null; } || \
		{ echo "make clangtest needs clang (apt-get install clang)" >&2; exit 1; }

$(CLANG_VENV)/.deps: pyproject.toml
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 (python3.13) was not found" >&2; exit 1; }
	@echo "Setting up $(CLANG_VENV) for the clang build (once)..."
	$(PYTHON313) -m venv $(CLANG_VENV)
	echo '*' > $(CLANG_VENV)/.gitignore
	$(CLANG_PY) -m pip install -q --upgrade pip
	$(CLANG_PY) -m pip install -q $(BUILD_REQS) $(TEST_REQS)
	touch $@

$(CLANG_VENV)/.installed: $(CLANG_VENV)/.deps $(SOURCES) | clang-compiler
	@echo "Building the extensions with $(CLANG_CXX) (a minute or two)..."
	CXX=$(CLANG_CXX) flock $(CLANG_VENV)/.build-lock $(CLANG_PY) -m pip install -q --no-build-isolation \
		--no-deps -C build-dir=$(CLANG_BUILD_DIR) -C cmake.define.CORVALITH_WERROR=ON \
		$(call core_dir,$(CLANG_PY)) .
	touch $@

clangtest: $(CLANG_VENV)/.installed
	$(CLANG_PY) -m pytest -q -p no:cacheprovider
