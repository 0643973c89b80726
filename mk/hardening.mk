# Hardening runs: the test suite under AddressSanitizer + UndefinedBehaviorSanitizer, a memory
# check (valgrind and resident memory), and short coverage-guided fuzzing runs. None of them is
# part of `make test`.

ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_BUILD_DIR := build/asan
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded into it. Leak
# detection is off because the interpreter keeps its own objects until exit; `make memcheck`
# looks for leaks instead.
SANITIZER_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
# mk/asan.supp names the one report of a library outside the project that the run lets through.
SANITIZER_ENV = LD_PRELOAD="$(SANITIZER_PRELOAD)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:suppressions=$(CURDIR)/mk/asan.supp \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The example that trains with the native module alone.
SANITIZE_EXAMPLE ?= examples/spirals.py
FUZZ_SECONDS ?= 60
FUZZ_REQS := atheris

.PHONY: sanitize memcheck fuzz

$(ASAN_VENV)/.deps: pyproject.toml
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 (python3.13) was not found" >&2; exit 1; }
	$(PYTHON313) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip
	$(ASAN_PY) -m pip install -q $(BUILD_REQS) $(TEST_REQS)
	touch $@

# Nodes come from plain make_shared (CORVALITH_PLAIN_ALLOCATION) so that every node is an
# allocation of its own that the sanitizer tracks.
$(ASAN_VENV)/.installed: $(ASAN_VENV)/.deps $(SOURCES)
	flock $(ASAN_VENV)/.build-lock $(ASAN_PY) -m pip install -q --no-build-isolation --no-deps \
		-C build-dir=$(ASAN_BUILD_DIR) -C cmake.build-type=RelWithDebInfo \
		-C cmake.define.CORVALITH_SANITIZE=ON $(call core_dir,$(ASAN_PY)) \
		-C cmake.define.CMAKE_CXX_FLAGS=-DCORVALITH_PLAIN_ALLOCATION .
	touch $@

# The whole suite and the example under both sanitizers; any report ends the run with an error.
sanitize: $(ASAN_VENV)/.installed
	@start=$$(date +%s); \
	$(SANITIZER_ENV) $(ASAN_PY) -m pytest -q -p no:cacheprovider && \
	$(SANITIZER_ENV) $(ASAN_PY) $(SANITIZE_EXAMPLE) > /dev/null && \
	echo "sanitize: clean in $$(( $$(date +%s) - start )) s"

# Valgrind over a short training run, then resident memory: a long training loop, graphs of 10M
# and 16M nodes dropped and built again, values kept from released graphs. Prints every figure
# and fails on memory definitely or indirectly lost in the extension or on any figure over its
# limit (the limits are listed at the top of fuzz/memcheck.py). The test suite asserts none of
# these figures.
memcheck: $(VENV)/.installed
	@command -v valgrind >/dev/null || { [ "$$(id -u)" = 0 ] && apt-get update -q >/dev/null && \
		apt-get install -y -q valgrind >/dev/null; } || \
		{ echo "make memcheck needs valgrind (apt-get install valgrind)" >&2; exit 1; }
	$(PY) fuzz/memcheck.py

$(VENV)/.fuzz-deps: $(VENV)/.deps | $(VENV)/.installed
	$(PY) -m pip install -q $(FUZZ_REQS)
	touch $@

# A short run of every fuzz target from its committed seed corpus (new inputs go to a scratch
# directory, never into the repository). Longer runs: fuzz/README.md.
fuzz: $(VENV)/.installed $(VENV)/.fuzz-deps
	@for t in weights matrix state graph; do \
		mkdir -p build/fuzz/$$t; \
		echo "== fuzz target $$t ($(FUZZ_SECONDS) s)"; \
		$(PY) fuzz/fuzz_$$t.py -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
			-print_final_stats=1 -artifact_prefix=build/fuzz/$$t- build/fuzz/$$t fuzz/corpus/$$t || exit 1; \
	done
