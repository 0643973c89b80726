"""
Graph walks for the corvalith package: reachable-only backward and inspection; and the layers of a network that hold parameters.
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt

from _corvalith import Linear, Matrix, NeuralNetwork, Var

__all__: list[str] = [
    "backward",
    "counted_pass",
    "inspect",
    "node_id",
    "parameter_layers",
    "restore",
]

# One node as inspect() lists it: (id, val, grad, requires_grad, pending children).
_NodeRow = tuple[int, float, float, bool, int]
# One link: (child index, parent index, local derivative), indices into the node list.
_LinkRow = tuple[int, int, float]
# What restore() writes back into a node: (val, grad, pending children).
_NodeState = tuple[float, float, int]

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

def node_id(v: Var) -> int:
    """
    The id under which inspect() lists this Var's node.
    """

def parameter_layers(network: NeuralNetwork) -> list[tuple[int, Linear]]:
    """
    (position in network.layers, layer) for every layer that holds parameters, in order: the layers the optimizers update and the weights file stores.
    """

def restore(roots: Sequence[Var | Matrix], states: dict[int, _NodeState]) -> int:
    """
    Write saved (val, grad, pending children) back into the nodes the roots reach.
    """
