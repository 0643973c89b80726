# Agreement with PyTorch: `make torchcheck` trains a small softmax classifier for six steps
# with each optimizer, replays the run in torch float64 and fails if any weight, gradient or
# loss differs by more than 1e-6 (tests/torch_agreement.py); it also holds the optimizer tests'
# reference rules (tests/reference_rules.py) to torch.optim. Not part of `make test`.
#
# torch is installed for CPython 3.11 in a venv of its own; Corvalith itself runs in the
# 3.13 venv, and the two halves meet through a JSON file in build/torch/.

TORCH_VENV := .venv-torch
TORCH_PY := $(TORCH_VENV)/bin/python
PYTHON311 ?= $(shell for p in python3.11 $$HOME/.pyenv/versions/3.11*/bin/python3.11 /usr/local/bin/python3.11 /usr/bin/python3.11; do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null && { echo $$p; break; }; done)
TORCH_REQS := torch==2.13.0 numpy

.PHONY: torchcheck

$(TORCH_VENV)/.deps: mk/torch.mk
	@test -n "$(PYTHON311)" || { echo "CPython 3.11 (python3.11) was not found" >&2; exit 1; }
	$(PYTHON311) -m venv $(TORCH_VENV)
	echo '*' > $(TORCH_VENV)/.gitignore
	$(TORCH_PY) -m pip install -q $(TORCH_REQS)
	touch $@

torchcheck: $(VENV)/.installed $(TORCH_VENV)/.deps
	mkdir -p build/torch
	$(PY) tests/torch_agreement.py --dump build/torch/corvalith.json
	$(TORCH_PY) tests/torch_agreement.py --compare build/torch/corvalith.json

# The bench's PyTorch peers: PyPI's torch in $(TORCH_VENV) and Debian's python3-torch (1.13,
# faster on tiny networks) under the system's Python 3.11, installed here when missing (with
# apt-get, as root). The bench measures every one it finds; a peer it cannot install is left
# out of the table with the reason.
SYSTEM_PY311 := /usr/bin/python3.11
.PHONY: bench-torch
bench-torch:
	@$(MAKE) --no-print-directory $(TORCH_VENV)/.deps || echo "PyPI's torch could not be installed; the bench goes on without it" >&2
	@if ! $(SYSTEM_PY311) -c 'import torch' 2>/dev/null; then \
		if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
			echo "Installing Debian's python3-torch for the bench..."; \
			apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-torch >/dev/null \
				|| echo "python3-torch could not be installed; the bench goes on without it" >&2; \
		else echo "python3-torch is missing (install it as root: apt-get install python3-torch)" >&2; fi; \
	fi

bench: bench-torch
