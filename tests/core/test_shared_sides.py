"""Products whose sides hold the same weight: tied weights, two heads on one input, a weight
used again on a product's own output, and a weight also reached element by element.

Each product keeps its side's gradients in bulk during a backward pass; where two products hold
the same leaves, their deliveries interleave, and each leaf must still add them in the order
the plain chains ((0 + a0*b0) + a1*b1) + ... would. The chains written out as scalar Var
operations are the reference, bit for bit, with the pending counts every leaf and element is
left with.
"""

import hashlib
import os
import random

import corvalith as cv
import pytest
from corvalith import _graph
from helpers import (
    bits,
    chain_product,
    compact_product,
    filled,
    observe,
    output_on_cpu_path,
    place_weighted_sum,
    run_on_cpu_path,
)


def two_heads_on_one_input(p, rng, n):
    A, B, C = filled(rng, n, n), filled(rng, n, n), filled(rng, n, n)
    return (A, B, C), [p(A, B) + p(A, C)]


def one_weight_under_two_inputs(p, rng, n):
    A, B, C = filled(rng, n, n), filled(rng, n, n), filled(rng, n, n)
    return (A, B, C), [p(B, A) + p(C, A)]


def a_weight_on_its_own_product(p, rng, n):
    A, B = filled(rng, 3, n), filled(rng, n, n)
    P = p(A, B)
    return (A, B), [P, p(P, B)]


def a_tied_recurrence(p, rng, n):
    W, h = filled(rng, n, n), filled(rng, 3, n)
    outs = []
    for _ in range(4):
        h = p(h, W).tanh()
        outs.append(h)
    return (W,), outs


def a_weight_left_of_one_and_right_of_another(p, rng, n):
    A, B, C = filled(rng, n, n), filled(rng, n, n), filled(rng, n, n)
    return (A, B, C), [p(A, B) + p(C, A)]


def a_weight_also_reached_element_by_element(p, rng, n):
    """A's leaves receive shares from scalar nodes between the elements' deliveries."""
    A, B = filled(rng, n, n), filled(rng, n, n)
    return (A, B), [p(A, B) + A.pow(2), p(B, A)]


def a_tied_weight_with_a_changed_element(p, rng, n):
    """The second product's side differs from the first's in one place: not the same leaves."""
    A, B, C = filled(rng, n, n), filled(rng, n, n), filled(rng, n, n)
    first = p(A, B)
    A[1, 2] = cv.Var(0.25)
    return (A, B, C), [first + p(A, C)]


CASES = {
    "two-heads-on-one-input": two_heads_on_one_input,
    "one-weight-under-two-inputs": one_weight_under_two_inputs,
    "a-weight-on-its-own-product": a_weight_on_its_own_product,
    "a-tied-recurrence": a_tied_recurrence,
    "left-of-one-right-of-another": a_weight_left_of_one_and_right_of_another,
    "also-reached-element-by-element": a_weight_also_reached_element_by_element,
    "one-element-changed-in-between": a_tied_weight_with_a_changed_element,
}

# Small sides; and, where a product's left side is the output of another over the tied weight,
# rows of 64 inner operands delivered to by 64 elements, which go through the row slots while
# the weight is summed in bulk.
SIZES = {"small": 7, "rows-together": 64}
CASE_SIZES = [(case, "small") for case in CASES] + [
    ("a-weight-on-its-own-product", "rows-together"),
    ("a-tied-recurrence", "rows-together"),
]

ORDERS = {
    "designed": lambda s: [setattr(s, "grad", 1.0), s.backward()],
    "reachable": lambda s: cv.backward(s),
    # The graph's second pass sees the first one's closes.
    "twice": lambda s: [setattr(s, "grad", 1.0), s.backward(), s.backward()],
}


def run_case(case, size, order, product):
    rng = random.Random(11)
    weights, outs = CASES[case](product, rng, SIZES[size])
    ORDERS[order](place_weighted_sum(*outs))
    values = [bits(m[i, j].val) for m in outs for i in range(m.rows) for j in range(m.cols)]
    return values, observe(*weights, *outs)


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("case, size", CASE_SIZES)
def test_products_sharing_a_side_give_their_chains_bits(case, size, order):
    assert run_case(case, size, order, compact_product) == run_case(
        case, size, order, chain_product
    )


def print_every_case():
    print(_graph.kernel_path())
    for case, size in CASE_SIZES:
        for order in ORDERS:
            seen = repr(run_case(case, size, order, compact_product)).encode()
            print(case, size, order, hashlib.sha256(seen).hexdigest())


# Run in a fresh interpreter, from this folder and the tests' one, on a chosen CPU path.
SCRIPT = f"""
import sys
sys.path[:0] = [{os.path.dirname(__file__)!r}, {os.path.dirname(os.path.dirname(__file__))!r}]
import test_shared_sides
test_shared_sides.print_every_case()
"""


@pytest.fixture(scope="module")
def bits_by_default():
    return run_on_cpu_path(SCRIPT, "")


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
def test_every_cpu_path_gives_products_sharing_a_side_the_same_bits(path, bits_by_default):
    assert output_on_cpu_path(SCRIPT, path, bits_by_default[0]) == bits_by_default[1]
