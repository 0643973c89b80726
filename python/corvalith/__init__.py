"""Corvalith: a scalar autodiff engine with matrices, layers, losses and optimizers.

Every public name of the native module `_corvalith` is available here as the same object,
next to NumPy interop, training helpers and weight conversion.
"""

import _corvalith
from _corvalith import *  # noqa: F401,F403  (the native classes and functions themselves)

__version__ = "0.1.0"

_NATIVE = [name for name in dir(_corvalith) if not name.startswith("_")]

__all__ = list(_NATIVE)
