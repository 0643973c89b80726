"""
Graph walks for the corvalith package: reachable-only backward and inspection; and the layers of a network that hold parameters.
"""

from collections.abc import Buffer, Mapping, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from _corvalith import Layer, Linear, Matrix, NeuralNetwork, Optimizer, Var
from numpy.typing import ArrayLike, NDArray

__all__: list[str] = [
    "adam_node_loop",
    "backward",
    "combine",
    "concat",
    "counted_pass",
    "hyperparameters",
    "inspect",
    "kernel_path",
    "layer_hyperparameters",
    "live_nodes",
    "load_optimizer_slots",
    "losses",
    "matrix_from_buffer",
    "matrix_sum",
    "matrix_state",
    "new_var",
    "node_id",
    "operations",
    "optimizer_network",
    "optimizer_parameters",
    "optimizer_slots",
    "optimizers",
    "parameter_layers",
    "parameters",
    "pool_slots_in_use",
    "read_matrix",
    "restore",
    "set_hyperparameters",
    "set_matrix_state",
    "take",
    "transpose",
    "var_state",
    "where",
]

# One node as inspect() lists it: (id, val, grad, requires_grad, pending children).
_NodeRow = tuple[int, float, float, bool, int]
# One link: (child index, parent index, local derivative), indices into the node list.
_LinkRow = tuple[int, int, float]
# What restore() writes back into a node: (val, grad, pending children).
_NodeState = tuple[float, float, int]
# One collected layer's per-parameter state: slot name -> an array shaped like each of its
# parameter matrices (a Linear's W, then b).
_Slots = dict[str, tuple[NDArray[np.float64], ...]]
# How a parameter is laid out outside the core: a Linear's W or b, or a Python layer's matrix.
_Kind = Literal["weight", "bias", "matrix"]

class _Module(Layer):
    """
    The native side of corvalith.Module: a layer whose forward is written in Python.
    """
    def __init__(self, name: str) -> None: ...
    def forward(self, input: Matrix) -> Matrix:
        """
        Raises: a layer derived from corvalith.Module defines its own forward.
        """
    def resetGrad(self) -> None:
        """
        Set the gradients of every parameter the layer holds to 0.0 and clear their parent node references.
        """

def backward(output: Var, grad: SupportsFloat | SupportsIndex) -> None:
    """
    Set the output's gradient, then propagate through every path that reaches it.
    """

def counted_pass(output: Var, max_nodes: SupportsInt | SupportsIndex) -> list[int]:
    """
    For every node inspect([output]) lists, in its order: 2 if output.backward() would pass the node's gradient on, 1 if it would only give the node a gradient, 0 if it would never reach it; with the pending-child counts as they stand.
    """

def inspect(
    roots: Sequence[Var | Matrix], max_nodes: SupportsInt | SupportsIndex
) -> tuple[list[_NodeRow], list[_LinkRow]]:
    """
    Nodes (id, val, grad, requires_grad, pending children) and links (child index, parent index, local derivative) of everything the roots reach.
    """

def adam_node_loop(
    matrix: Matrix,
    m: NDArray[np.float64],
    v: NDArray[np.float64],
    lr: SupportsFloat | SupportsIndex,
    beta1: SupportsFloat | SupportsIndex,
    beta2: SupportsFloat | SupportsIndex,
    epsilon: SupportsFloat | SupportsIndex,
    step: SupportsInt | SupportsIndex,
    decay: SupportsFloat | SupportsIndex | None = None,
) -> int:
    """
    Run Adam's loop over nodes on a matrix's nodes in place (m and v its moments, updated too); returns how many elements it updated from the first (0 on a path without it).
    """

def kernel_path() -> str:
    """
    The CPU path the core's vector loops take: "avx512", "avx2" or "portable" (chosen when the core loads; CORVALITH_SIMD may name one the CPU runs).
    """

def live_nodes() -> int:
    """
    Graph nodes alive in the process, whichever module made them.
    """

def new_var(value: SupportsFloat | SupportsIndex, requires_grad: bool = True) -> Var:
    """
    A Var whose node this module makes, for _corvalith's code to use and release.
    """

def node_id(v: Var) -> int:
    """
    The id under which inspect() lists this Var's node.
    """

def operations(output: Var, max_nodes: SupportsInt | SupportsIndex) -> list[str]:
    """
    For every node inspect([output]) lists, in its order: the operation that made it ("add", "mul", "tanh", "product element", ...), or "leaf" for a node without links.
    """

def parameter_layers(network: NeuralNetwork) -> list[tuple[int, Linear]]:
    """
    (position in network.layers, layer) for every layer that holds parameters, in order: the layers the optimizers update and the weights file stores.
    """

def parameters(network: NeuralNetwork) -> list[tuple[int, str, _Kind, Matrix]]:
    """
    (position in network.layers, name below the layer, kind: 'weight', 'bias' or 'matrix', Matrix) for every parameter the optimizers update, in their order: a Linear's W and b, and the matrices that layers written in Python hold.
    """

def pool_slots_in_use() -> int | None:
    """
    Slots of the node pool in use; None when nodes are allocated one by one (sanitizer builds).
    """

def read_matrix(matrix: Matrix, grad: bool) -> NDArray[np.float64]:
    """
    A new float64 array of the matrix's values, or of its gradients.
    """

def restore(roots: Sequence[Var | Matrix], states: dict[int, _NodeState]) -> int:
    """
    Write saved (val, grad, pending children) back into the nodes the roots reach.
    """

def matrix_from_buffer(values: Buffer, requires_grad: bool) -> Matrix:
    """
    A new Matrix of fresh leaves holding a 2-D float64 buffer's values.
    """

def matrix_state(
    matrix: Matrix,
) -> tuple[bool, NDArray[np.float64], NDArray[np.float64], NDArray[np.bool_], bool]:
    """
    (the matrix's own requires_grad, values, gradients, per-element requires_grad, whether any element has a graph behind it); the arrays are fresh and shaped (rows, cols).
    """

def set_matrix_state(
    matrix: Matrix,
    values: ArrayLike,
    grads: ArrayLike | None = None,
    flags: ArrayLike | None = None,
) -> None:
    """
    Write values (and gradients and requires_grad flags, when given) into the nodes the matrix holds, row-major; every shape is checked first.
    """

def var_state(v: Var) -> tuple[float, float, bool, bool]:
    """
    (value, gradient, requires_grad, whether it has a graph behind it)
    """

def layer_hyperparameters(layer: Layer) -> dict[str, float]:
    """
    The constructor arguments of a parameterised activation layer ({'alpha': ...}); empty for the other layers.
    """

def optimizer_network(optimizer: Optimizer) -> NeuralNetwork:
    """
    The network the optimizer updates (the object it was built with).
    """

def hyperparameters(optimizer: Optimizer) -> dict[str, float]:
    """
    The optimizer's hyperparameters by constructor argument name, learning_rate first.
    """

def set_hyperparameters(optimizer: Optimizer, values: Mapping[str, SupportsFloat]) -> None:
    """
    Set hyperparameters by name; every name is checked before anything is written.
    """

def optimizer_slots(optimizer: Optimizer) -> tuple[int | None, list[_Slots]]:
    """
    (step count, or None for an optimizer that keeps none; for every layer the optimizer updates, in order, a dict of slot name to a tuple of arrays, one shaped like each of the layer's parameter matrices: a Linear's W, then b).
    """

def optimizer_parameters(optimizer: Optimizer) -> list[list[tuple[int, str, _Kind]]]:
    """
    (position in network.layers, name below the layer, kind) of every parameter the optimizer updates, one list per layer it collected, in order.
    """

def load_optimizer_slots(
    optimizer: Optimizer, step: SupportsInt | None, slots: Sequence[Mapping[str, Any]]
) -> None:
    """
    Write what optimizer_slots reads; fewer layers than the optimizer updates drops the later ones from it. Everything is checked before anything is written.
    """

def losses() -> list[tuple[str, str, bool]]:
    """
    Every loss, in registration order: (short name, name in _corvalith, whether its labels are class indices).
    """

def optimizers() -> list[tuple[str, str, list[str], bool]]:
    """
    Every optimizer, in registration order: (short name, name in _corvalith, names of its per-parameter state slots, whether it counts steps).
    """

# The helpers behind corvalith.sum, multiply, where, take, ... (the package checks the arguments).
def matrix_sum(
    matrix: Matrix, axis: SupportsInt | SupportsIndex | None, mean: bool
) -> Var | Matrix:
    """
    The sum (or mean) of all elements as one Var, or along axis 0 (a row) or 1 (a column).
    """

def combine(
    operation: str, a: Matrix | Var | float | NDArray[Any], b: Matrix | Var | float | NDArray[Any]
) -> Matrix:
    """
    Element-wise multiply, divide, maximum or minimum of Matrix, Var, number or 2-D array operands.
    """

def where(
    mask: ArrayLike, a: Matrix | Var | float | NDArray[Any], b: Matrix | Var | float | NDArray[Any]
) -> Matrix:
    """
    A's element where the row-major boolean mask is true, else B's; nodes are shared.
    """

def take(
    matrix: Matrix,
    rows: Sequence[SupportsInt | SupportsIndex] | None,
    cols: Sequence[SupportsInt | SupportsIndex] | None,
) -> Matrix:
    """
    The elements at the given row and column indices (None: all), sharing their nodes.
    """

def concat(matrices: Sequence[Matrix], axis: SupportsInt | SupportsIndex) -> Matrix:
    """
    The matrices stacked along axis 0 (rows) or 1 (columns), sharing their nodes.
    """

def transpose(matrix: Matrix) -> Matrix:
    """
    The transpose, sharing the element nodes.
    """
