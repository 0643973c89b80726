"""How error messages quote a value the caller passed: cut short, so that a message stays a few
lines whatever the value (a 784 x 128 Matrix's repr is 900 KB)."""

from __future__ import annotations

__all__ = ["QUOTE_LIMIT", "quoted"]

# The same limit as the native module's errors use for the arguments they quote.
QUOTE_LIMIT = 240


def quoted(value: object) -> str:
    """repr(value), cut to QUOTE_LIMIT characters with a marker saying how long it was."""
    text = repr(value)
    if len(text) <= QUOTE_LIMIT:
        return text
    return f"{text[:QUOTE_LIMIT]}... [repr cut, {len(text)} characters in all]"
