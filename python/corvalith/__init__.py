"""Corvalith: a scalar autodiff engine with matrices, layers, losses and optimizers.

Every public name of the native module `_corvalith` is available here as the same object,
next to NumPy interop, training helpers, a gradient checker and weight conversion:

- ``from_numpy``, ``to_numpy``: Matrix <-> NumPy array;
- ``fit``, ``predict``: mini-batch training and batched inference on NumPy arrays;
- ``backward``: a backward pass that waits only for the children the output uses;
- ``sum``, ``mean``, ``multiply``, ``divide``, ``maximum``, ``minimum``, ``where``, ``take``,
  ``concat``, ``transpose``, ``shape``: matrix helpers for losses and layers, each the exact
  chain of ``Var`` operations it stands for, built natively;
- ``graph``, ``draw``, ``explain``: the graph as data, as a picture, and why a gradient is zero;
- ``Module``: the base of a layer written in Python (any layer class can be subclassed too;
  its ``forward`` runs inside networks, and the matrices it holds are parameters);
- ``named_parameters``, ``NamedParameter``: every parameter of a network by its state-dict name;
- ``init_weights``: seeded weights, for runs that repeat bit for bit;
- ``gradcheck``, ``GradcheckError``: gradients against finite differences;
- ``state_dict``, ``load_state_dict``, ``LoadResult``, ``save_npz``, ``load_npz``: named
  weight arrays laid out as in ``torch.nn.Sequential``, and ``.npz`` files of them;
- ``summary``: a table of a network's layers, output widths and parameter counts;
- ``Callback``, ``TrainingRun``, ``EarlyStopping``, ``TerminateOnNaN``: hooks into ``fit``;
- ``optimizer_state_dict``, ``load_optimizer_state_dict``, ``get_lr``, ``set_lr``: an
  optimizer's hyperparameters, step count and per-parameter state as named arrays;
- ``save_checkpoint``, ``load_checkpoint``, ``Checkpoint``: a network, its optimizer, the epoch,
  the sample-order generator, the history and extra values in one file, resumed bit for bit;
- ``native_reduce``: how pickle and copy rebuild the native classes (importing the package
  registers it, so networks, layers, optimizers, matrices and scalars pickle and copy), for
  Python subclasses to use as their ``__reduce__``;
- ``sweep``, ``grid``, ``SweepResult``, ``Run``: many trainings at once, on every core or on a
  Ray or Dask cluster.

Imported under IPython or in a Jupyter notebook, the package registers display formatters: a
matrix shows its shape and an abridged view, a network its summary table, ``draw`` its picture,
and ``fit`` a bar in the notebook and then the loss curves.

The scikit-learn estimators are in the submodule ``corvalith.sklearn`` (it needs
scikit-learn, and is imported only on request).
"""

from importlib import metadata as _metadata

# The native classes and functions themselves, the same objects as in _corvalith.
from _corvalith import (
    ELU,
    AdagradOptimizer,
    AdamOptimizer,
    AdamWOptimizer,
    BCELoss,
    CrossEntropyLoss,
    CrossEntropyLossWithLogits,
    GradientDescentOptimizer,
    Layer,
    LeakyReLU,
    Linear,
    MAELoss,
    Matrix,
    MSELoss,
    NeuralNetwork,
    Optimizer,
    ReLU,
    RMSPropOptimizer,
    SGDOptimizer,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
    Var,
    matmul,
    operations,
)

from . import _display, _pickling
from ._autograd import Graph, GraphLink, GraphNode, backward, graph
from ._callbacks import (
    Callback,
    CosineDecay,
    EarlyStopping,
    ExponentialDecay,
    LearningRateScheduler,
    LinearWarmup,
    ModelCheckpoint,
    ReduceLROnPlateau,
    StepDecay,
    TerminateOnNaN,
    TrainingRun,
)
from ._checkpoint import Checkpoint, load_checkpoint, save_checkpoint
from ._diagnosis import draw, explain
from ._functions import (
    concat,
    divide,
    maximum,
    mean,
    minimum,
    multiply,
    shape,
    sum,
    take,
    transpose,
    where,
)
from ._gradcheck import GradcheckError, gradcheck
from ._init import init_weights
from ._layers import Module
from ._loggers import CSVLogger, TensorBoard
from ._numpy import from_numpy, to_numpy
from ._optimizer_state import get_lr, load_optimizer_state_dict, optimizer_state_dict, set_lr
from ._parameters import NamedParameter, named_parameters
from ._pickling import native_reduce
from ._state import LoadResult, load_npz, load_state_dict, save_npz, state_dict
from ._summary import summary
from ._sweep import Run, SweepResult, grid, sweep
from ._training import fit, predict

_pickling.register()
# Under IPython or Jupyter: matrices, layers and networks shown compactly (their __repr__ stays).
_display.register()

try:
    __version__ = _metadata.version("corvalith")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    # native
    "AdagradOptimizer",
    "AdamOptimizer",
    "AdamWOptimizer",
    "BCELoss",
    "CrossEntropyLoss",
    "CrossEntropyLossWithLogits",
    "ELU",
    "GradientDescentOptimizer",
    "Layer",
    "LeakyReLU",
    "Linear",
    "MAELoss",
    "MSELoss",
    "Matrix",
    "NeuralNetwork",
    "Optimizer",
    "RMSPropOptimizer",
    "ReLU",
    "SGDOptimizer",
    "SiLU",
    "Sigmoid",
    "Softmax",
    "Tanh",
    "Var",
    "matmul",
    "operations",
    # helpers
    "backward",
    "graph",
    "Graph",
    "GraphNode",
    "GraphLink",
    "draw",
    "explain",
    "Module",
    "named_parameters",
    "NamedParameter",
    "sum",
    "mean",
    "multiply",
    "divide",
    "maximum",
    "minimum",
    "where",
    "take",
    "concat",
    "transpose",
    "shape",
    "init_weights",
    "from_numpy",
    "to_numpy",
    "fit",
    "predict",
    "gradcheck",
    "GradcheckError",
    "state_dict",
    "load_state_dict",
    "LoadResult",
    "save_npz",
    "load_npz",
    "summary",
    "Callback",
    "TrainingRun",
    "EarlyStopping",
    "ModelCheckpoint",
    "LearningRateScheduler",
    "StepDecay",
    "ExponentialDecay",
    "CosineDecay",
    "LinearWarmup",
    "ReduceLROnPlateau",
    "TerminateOnNaN",
    "CSVLogger",
    "TensorBoard",
    "optimizer_state_dict",
    "load_optimizer_state_dict",
    "get_lr",
    "set_lr",
    "save_checkpoint",
    "load_checkpoint",
    "Checkpoint",
    "native_reduce",
    "sweep",
    "grid",
    "SweepResult",
    "Run",
]
