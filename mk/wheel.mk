# The wheel as a user gets it (tests/wheel): auditwheel's verdict on it, then a fresh environment
# that installs it with no compiler on the PATH and trains the digits example. The suite runs in
# a network of its own, so what the wheel needs is fetched here first and installed offline.
# Not part of `make test`.

WHEEL_DEPS := build/wheel/deps

.PHONY: wheeltest

$(WHEEL_DEPS)/.fetched: dist/.built
	rm -rf $(WHEEL_DEPS)
	$(PY) -m pip download -q --only-binary=:all: -d $(WHEEL_DEPS) "$$(ls dist/corvalith-*.whl)[examples]"
	touch $@

wheeltest: $(WHEEL_DEPS)/.fetched $(VENV)/.test-deps
	CORVALITH_WHEEL="$$(ls dist/corvalith-*.whl)" CORVALITH_WHEEL_DEPS=$(WHEEL_DEPS) \
		$(PY) -m pytest -q -p no:cacheprovider tests/wheel
