# The API reference: a site built from the docstrings with Sphinx, every public name on it
# (tools/api_docs.py writes the pages from corvalith.__all__); warnings fail the build.

DOCS_BUILD := build/docs

.PHONY: docs

$(VENV)/.docs-deps: $(VENV)/.deps pyproject.toml | $(VENV)/.installed $(VENV)/.test-deps
	$(PY) -m pip install -q $(call extra,docs)
	touch $@

docs: $(VENV)/.installed $(VENV)/.test-deps $(VENV)/.docs-deps
	rm -rf $(DOCS_BUILD)
	$(PY) tools/api_docs.py $(DOCS_BUILD)/src
	$(PY) -m sphinx -W --keep-going -q -b html -c docs/api $(DOCS_BUILD)/src $(DOCS_BUILD)/html
	@echo "The API reference: $(DOCS_BUILD)/html/index.html"
