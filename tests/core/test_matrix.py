"""Tests for Matrix: storage, indexing, graph maintenance, renderings,
arithmetic with broadcasting, the matrix product, element-wise functions and
softmax."""

import gc
import math
import random
import re
import weakref

import _corvalith as cv
import numpy as np
import pytest
from helpers import (
    FloatSubclass,
    IntWithOwnFloat,
    assert_grads_match_fd,
    backward_from,
    elements,
    grads,
    matrix,
    overloads,
    run_python,
    same,
    tracks,
    values,
    weighted_sum,
)

CAST_ERROR = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def var_grid(rows):
    """Nested lists of fresh tracking Vars."""
    return [[cv.Var(float(x)) for x in row] for row in rows]


def random_rows(n_rows, n_cols, seed, lo=-2.0, hi=2.0):
    rng = random.Random(seed)
    return [[rng.uniform(lo, hi) for _ in range(n_cols)] for _ in range(n_rows)]


def assert_same_grid(actual, expected):
    assert len(actual) == len(expected)
    for row_a, row_e in zip(actual, expected):
        assert len(row_a) == len(row_e)
        for a, e in zip(row_a, row_e):
            assert same(a, e), (actual, expected)


def signature_lines(func):
    return [sig for sig, _ in overloads(func)]


# ---------------------------------------------------------------------------
# construction and shape
# ---------------------------------------------------------------------------


class TestConstruction:
    def test_fresh_matrix_holds_distinct_zero_tracking_nodes(self):
        m = cv.Matrix(2, 3)
        assert (m.rows, m.cols) == (2, 3)
        assert values(m) == [[0.0] * 3] * 2
        assert grads(m) == [[0.0] * 3] * 2
        m[1, 2].setVal(5.0)
        assert values(m) == [[0.0, 0.0, 0.0], [0.0, 0.0, 5.0]]
        assert all(tracks(v) for row in elements(m) for v in row)

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: cv.Matrix(2, 3, False), id="positional"),
            pytest.param(lambda: cv.Matrix(rows=2, cols=3, requires_grad=False), id="keywords"),
        ],
    )
    def test_requires_grad_false_gives_non_tracking_elements(self, make):
        m = make()
        assert (m.rows, m.cols) == (2, 3)
        assert not any(tracks(v) for row in elements(m) for v in row)

    @pytest.mark.parametrize("cols", [5, -5, 0])
    def test_zero_rows_accepts_any_column_count(self, cols):
        m = cv.Matrix(0, cols)
        assert (m.rows, m.cols) == (0, cols)
        assert list(m) == []
        assert repr(m) == f"Matrix(0, {cols}) = \n"

    @pytest.mark.parametrize("shape", [(-1, 2), (2, -1), (-1, -1), (-1, 0), (1, -5)])
    def test_negative_dimension_raises_vector_length_error(self, shape):
        with pytest.raises(ValueError) as exc:
            cv.Matrix(*shape)
        assert str(exc.value) == "vector"

    def test_dimensions_are_read_only(self):
        m = cv.Matrix(2, 3)
        with pytest.raises(AttributeError):
            m.rows = 4
        with pytest.raises(AttributeError):
            m.cols = 4


# ---------------------------------------------------------------------------
# row read and write
# ---------------------------------------------------------------------------


@pytest.fixture
def m23():
    return matrix([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])


class TestRowRead:
    @pytest.mark.parametrize(
        "key, expected",
        [(0, [1.0, 2.0, 3.0]), (1, [4.0, 5.0, 6.0]), (-1, [4.0, 5.0, 6.0]), (-2, [1.0, 2.0, 3.0])],
    )
    def test_row_values(self, m23, key, expected):
        row = m23[key]
        assert isinstance(row, cv.Matrix)
        assert (row.rows, row.cols) == (1, 3)
        assert values(row) == [expected]

    @pytest.mark.parametrize("key", [2, 3, -3, -100, 2**31 - 1])
    def test_out_of_range_names_key_as_passed(self, m23, key):
        with pytest.raises(IndexError) as exc:
            m23[key]
        assert str(exc.value) == f"Matrix row index {key} out of range"

    def test_row_shares_nodes_but_not_slots(self, m23):
        row = m23[0]
        m23[0, 1].setVal(7.0)
        assert row[0, 1].val == 7.0
        row[0, 2].setVal(9.0)
        assert m23[0, 2].val == 9.0
        m23[0, 1] = 5.0
        assert row[0, 1].val == 7.0
        row[0, 0] = -1.0
        assert m23[0, 0].val == 1.0

    def test_row_of_tracking_matrix_routes_gradients_to_source(self, m23):
        backward_from(weighted_sum(elements(m23[1])))
        assert grads(m23) == [[0.0, 0.0, 0.0], [0.75, 1.0625, 1.375]]

    def test_iteration_yields_rows_in_order(self):
        m = matrix([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
        rows = list(m)
        assert len(rows) == 3
        assert [values(r) for r in rows] == [[[1.0, 2.0]], [[3.0, 4.0]], [[5.0, 6.0]]]

    def test_double_subscript_is_a_row_read_of_the_row(self, m23):
        assert values(m23[1][0]) == [[4.0, 5.0, 6.0]]
        with pytest.raises(IndexError) as exc:
            m23[0][1]
        assert str(exc.value) == "Matrix row index 1 out of range"

    @pytest.mark.parametrize(
        "key", [slice(0, 1), [0, 1], None, "0", 1.0], ids=["slice", "list", "None", "str", "float"]
    )
    def test_other_keys_raise_type_error(self, m23, key):
        with pytest.raises(TypeError):
            m23[key]
        with pytest.raises(TypeError):
            m23[key] = [1.0, 2.0, 3.0]


class TestRowWrite:
    @pytest.mark.parametrize("key, row", [(0, 0), (1, 1), (-1, 1), (-2, 0)])
    @pytest.mark.parametrize("seq", [[7.0, 8, 9.5], (7.0, 8, 9.5)], ids=["list", "tuple"])
    def test_numbers_replace_the_row(self, m23, key, row, seq):
        old = [[v.val for v in r] for r in elements(m23)]
        m23[key] = seq
        old[row] = [7.0, 8.0, 9.5]
        assert values(m23) == old
        assert all(type(v) is float for v in values(m23)[row])

    def test_number_items_make_new_nodes_with_the_old_flags(self):
        m = cv.Matrix(1, 3, False)
        m[0, 1] = cv.Var(1.0)  # tracking node in one slot
        old = m[0]
        m[0] = [1.0, 2.0, 3.0]
        assert values(old) == [[0.0, 1.0, 0.0]]  # old nodes untouched
        assert [tracks(m[0, j]) for j in range(3)] == [False, True, False]

    @pytest.mark.parametrize("matrix_flag", [True, False], ids=["tracking", "plain"])
    def test_flag_is_read_before_the_item_converts(self, matrix_flag):
        # an item whose __float__ puts a node of the other flag into the slot it is bound for
        m = cv.Matrix(1, 2, matrix_flag)

        class Sneaky:
            def __float__(self):
                m[0, 1] = cv.Var(0.0, not matrix_flag)
                return 5.0

        m[0] = [1.0, Sneaky()]
        assert values(m) == [[1.0, 5.0]]
        assert [tracks(m[0, j]) for j in range(2)] == [matrix_flag, matrix_flag]

    def test_var_items_are_shared(self, m23):
        class SubVar(cv.Var):
            pass

        w = cv.Var(3.0)
        s = SubVar(4.0)
        m23[1] = [w, 2.5, s]
        w.setVal(30.0)
        s.setVal(40.0)
        assert values(m23)[1] == [30.0, 2.5, 40.0]
        backward_from(weighted_sum(elements(m23)))
        assert (w.grad, s.grad) == (0.75 + 0.3125 * 3, 0.75 + 0.3125 * 5)

    @pytest.mark.parametrize("key", [2, -3])
    def test_index_checked_before_the_sequence(self, m23, key):
        with pytest.raises(IndexError) as exc:
            m23[key] = [1.0]
        assert str(exc.value) == f"Matrix row index {key} out of range"

    @pytest.mark.parametrize("seq", [[1.0, 2.0], [], [1.0, 2.0, 3.0, 4.0]], ids=len)
    def test_size_mismatch_leaves_row_unchanged(self, m23, seq):
        row = m23[0]
        with pytest.raises(RuntimeError) as exc:
            m23[0] = seq
        assert str(exc.value) == f"Row size mismatch: {len(seq)} is not equal to 3"
        assert values(m23) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
        row[0, 0].setVal(-1.0)  # the slot still holds the old node
        assert m23[0, 0].val == -1.0

    @pytest.mark.parametrize(
        "bad, type_text",
        [("x", "<class 'str'>"), (None, "<class 'NoneType'>"), ([1.0], "<class 'list'>")],
    )
    def test_unconvertible_item_fails_after_earlier_items(self, m23, bad, type_text):
        before = m23[0]
        with pytest.raises(RuntimeError) as exc:
            m23[0] = [10.0, bad, 30.0]
        assert str(exc.value) == CAST_ERROR.format(type_text)
        assert values(m23)[0] == [10.0, 2.0, 3.0]
        before[0, 1].setVal(-2.0)
        before[0, 2].setVal(-3.0)
        before[0, 0].setVal(-1.0)
        assert values(m23)[0] == [10.0, -2.0, -3.0]

    def test_python_errors_from_the_sequence_pass_through(self, m23):
        class BadLength:
            def __len__(self):
                raise ZeroDivisionError("no length")

            def __getitem__(self, i):
                return 1.0

        class BadItem:
            def __len__(self):
                return 3

            def __getitem__(self, i):
                if i == 2:
                    raise KeyError("third")
                return 11.0 * (i + 1)

        with pytest.raises(ZeroDivisionError, match="no length"):
            m23[1] = BadLength()
        assert values(m23)[1] == [4.0, 5.0, 6.0]
        with pytest.raises(KeyError, match="third"):
            m23[1] = BadItem()
        assert values(m23)[1] == [11.0, 22.0, 6.0]


# ---------------------------------------------------------------------------
# element read and write
# ---------------------------------------------------------------------------


class VarSubclass(cv.Var):
    pass


class TestElementAccess:
    @pytest.mark.parametrize(
        "key, expected",
        [
            ((0, 0), 1.0),
            ((1, 2), 6.0),
            ((0, -1), 3.0),
            ((-1, 0), 4.0),
            ((-2, -3), 1.0),
            ((-1, -1), 6.0),
        ],
    )
    def test_read_wraps_negative_indices_once(self, m23, key, expected):
        v = m23[key]
        assert isinstance(v, cv.Var)
        assert v.val == expected

    @pytest.mark.parametrize("key", [(1, 2, 3), (0,), ()], ids=["three", "one", "empty"])
    def test_tuple_of_wrong_length(self, m23, key):
        with pytest.raises(RuntimeError) as exc:
            m23[key]
        assert str(exc.value) == "Use M[i, j]"
        for value in (1.0, cv.Var(1.0)):
            with pytest.raises(RuntimeError) as exc:
                m23[key] = value
            assert str(exc.value) == "Use M[i, j]"
        assert values(m23) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

    @pytest.mark.parametrize(
        "key",
        [(0, 9), (2, 0), (0, 3), (-3, 0), (0, -4), (5, 7), (-3, -4), (2, -1)],
        ids=str,
    )
    def test_out_of_range_names_indices_as_passed(self, m23, key):
        text = f"Matrix indices {key[0]} and {key[1]} out of range"
        with pytest.raises(IndexError) as exc:
            m23[key]
        assert str(exc.value) == text
        for value in (1.0, cv.Var(1.0)):
            with pytest.raises(IndexError) as exc:
                m23[key] = value
            assert str(exc.value) == text
        assert values(m23) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

    @pytest.mark.parametrize(
        "key, type_text",
        [
            (("a", 0), "<class 'str'>"),
            ((0, 1.5), "<class 'float'>"),
            ((None, 0), "<class 'NoneType'>"),
            ((2**40, 0), "<class 'int'>"),
            ((0, "a"), "<class 'str'>"),
        ],
        ids=["str", "float", "None", "too-wide", "str-second"],
    )
    def test_unconvertible_index_item(self, m23, key, type_text):
        with pytest.raises(RuntimeError) as exc:
            m23[key]
        assert str(exc.value) == CAST_ERROR.format(type_text)
        with pytest.raises(RuntimeError) as exc:
            m23[key] = 1.0
        assert str(exc.value) == CAST_ERROR.format(type_text)

    def test_first_bad_item_is_reported_first(self, m23):
        with pytest.raises(RuntimeError) as exc:
            m23["a", 1.5]
        assert str(exc.value) == CAST_ERROR.format("<class 'str'>")

    @pytest.mark.parametrize("value", ["x", None, [1.0]], ids=["str", "None", "list"])
    def test_unconvertible_element_value(self, m23, value):
        with pytest.raises(TypeError):
            m23[0, 0] = value

    def test_reference_follows_later_writes_into_the_slot(self, m23):
        v = m23[0, 0]
        m23[0, 0] = 2.5
        assert v.val == 2.5
        w = cv.Var(8.0)
        m23[0, 0] = w
        assert v.val == 8.0
        v.setVal(9.0)
        assert w.val == 9.0
        m23[0] = [1.0, 2.0, 3.0]
        assert v.val == 1.0
        v.setVal(4.0)
        assert m23[0, 0].val == 4.0
        assert w.val == 9.0

    def test_reference_keeps_the_matrix_alive(self):
        m = matrix([[1.0, 2.0], [3.0, 4.0]])
        alive = weakref.ref(m)
        v = m[1, 1]
        del m
        gc.collect()
        assert alive() is not None
        assert v.val == 4.0
        v.setVal(5.0)
        assert alive()[1, 1].val == 5.0
        del v
        gc.collect()
        assert alive() is None

    @pytest.mark.parametrize(
        "read",
        [lambda m: m[1, 2], lambda m: m.__getitem__((1, 2)), lambda m: m[True, np.int64(2)]],
        ids=["subscript", "method", "other-int-types"],
    )
    def test_live_reference_to_a_slot_is_handed_out_again(self, m23, read):
        first = m23[1, -1]
        assert read(m23) is first
        assert m23[0, 2] is not first
        del first
        gc.collect()
        again = read(m23)  # a fresh reference once the old one is gone
        assert again.val == 6.0
        again.setVal(7.0)
        assert m23[1, 2].val == 7.0

    def test_reference_read_by_method_also_keeps_the_matrix_alive(self):
        m = matrix([[1.0, 2.0]])
        alive = weakref.ref(m)
        v = m.__getitem__((0, 1))
        same = m[0, 1]
        del m
        gc.collect()
        assert same is v and alive() is not None
        del v, same
        gc.collect()
        assert alive() is None

    @pytest.mark.parametrize("flag", [True, False])
    def test_number_write_stores_float_with_old_elements_flag(self, flag):
        m = cv.Matrix(1, 2, flag)
        keep = cv.Var(1.0, not flag)
        m[0, 1] = keep
        m[0, 0] = 4
        m[0, 1] = 6
        assert m[0, 0].val == 4.0 and type(m[0, 0].val) is float
        assert keep.val == 1.0  # the replaced node is not modified
        assert tracks(m[0, 0]) is flag
        assert tracks(m[0, 1]) is (not flag)

    def test_var_write_shares_the_node(self, m23):
        w = cv.Var(1.5)
        m23[1, 1] = w
        w.setVal(3.0)
        assert m23[1, 1].val == 3.0
        m23[1, 1].setVal(6.5)
        assert w.val == 6.5
        backward_from(m23[1, 1] * 4.0)
        assert w.grad == 4.0

    @pytest.mark.parametrize(
        "value, stored",
        [
            (True, 1.0),
            (2**53 + 1, float(2**53 + 1)),
            (np.float64(0.1), 0.1),
            (np.int64(-3), -3.0),
            (FloatSubclass(0.7), 0.7),
            (IntWithOwnFloat(3), 0.5),
        ],
        ids=[
            "bool",
            "int-rounded",
            "numpy-float64",
            "numpy-int64",
            "float-subclass",
            "int-subclass",
        ],
    )
    def test_number_kinds_are_stored_as_the_double_overload_reads_them(self, m23, value, stored):
        m23[-1, 0] = value
        assert m23[1, 0].val == stored and type(m23[1, 0].val) is float

    def test_var_subclass_write_shares_the_node(self, m23):
        w = VarSubclass(2.5)
        m23[0, 0] = w
        w.setVal(3.5)
        assert m23[0, 0].val == 3.5

    def test_element_delete_is_not_supported(self, m23):
        with pytest.raises(AttributeError, match="__delitem__"):
            del m23[0, 0]
        assert values(m23) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

    def test_number_write_into_non_tracking_slot_stays_non_tracking(self):
        m = cv.Matrix(1, 1, True)
        m[0, 0] = cv.Var(2.0, False)
        m[0, 0] = 5.0
        assert not tracks(m[0, 0])


# ---------------------------------------------------------------------------
# graph maintenance and random initialisation
# ---------------------------------------------------------------------------


class TestGraphMaintenance:
    def test_reset_clears_grads_and_parents_and_keeps_values(self):
        a = matrix([[1.0, 2.0], [3.0, 4.0]])
        r = a * 3.0
        backward_from(weighted_sum(elements(r)))
        assert grads(a) != [[0.0, 0.0], [0.0, 0.0]]
        r.resetGradAndParents()
        a.resetGradAndParents()
        assert grads(r) == grads(a) == [[0.0, 0.0], [0.0, 0.0]]
        assert values(r) == [[3.0, 6.0], [9.0, 12.0]]
        backward_from(r[0, 0] * 1.0)  # r's links are gone
        assert grads(a) == [[0.0, 0.0], [0.0, 0.0]]
        assert tracks(r[0, 0])

    def test_reset_on_shared_nodes_is_seen_by_every_holder(self):
        a = matrix([[1.0, 2.0], [3.0, 4.0]])
        backward_from(weighted_sum(elements(a)))
        a[1].resetGradAndParents()
        assert grads(a) == [[0.75, 1.0625], [0.0, 0.0]]

    def test_no_grad_affects_nodes_shared_with_other_matrices(self):
        a = matrix([[1.0, 2.0], [3.0, 4.0]])
        r = a * 2.0
        backward_from(weighted_sum(elements(r)))
        shared = r[0]
        shared.noGrad()
        assert grads(r) == [[0.0, 0.0], [1.375, 1.6875]]
        assert values(r) == [[2.0, 4.0], [6.0, 8.0]]
        a.resetGradAndParents()
        # the root's direct parents always receive its gradient: r[0, 0] has
        # lost its link to a[0, 0], r[1, 1] still has its link to a[1, 1]
        for i, j in [(0, 0), (1, 1)]:
            r[i, j].setGrad(1.0)
            r[i, j].backward()
        assert grads(a) == [[0.0, 0.0], [0.0, 2.0]]
        assert [tracks(v) for row in elements(r) for v in row] == [False, False, True, True]

    def test_detach_copies_values_only(self):
        a = matrix([[1.0, -2.0], [3.5, 4.0]])
        backward_from(weighted_sum(elements(a)))
        before = grads(a)
        d = a.detach()
        assert (d.rows, d.cols) == (2, 2)
        assert values(d) == values(a)
        assert grads(d) == [[0.0, 0.0], [0.0, 0.0]]
        d[0, 0].setVal(100.0)
        assert a[0, 0].val == 1.0
        backward_from(weighted_sum(elements(d * 3.0)))
        assert grads(a) == before
        assert not any(tracks(v) for row in elements(d) for v in row)

    @pytest.mark.parametrize("shape", [(0, 3), (2, 0), (0, -5)])
    def test_detach_and_maintenance_of_empty_shapes(self, shape):
        m = cv.Matrix(*shape)
        d = m.detach()
        assert (d.rows, d.cols) == shape
        m.resetGradAndParents()
        m.noGrad()
        m.randomInit()

    def test_random_init_range_and_fresh_values(self):
        m = cv.Matrix(4, 5)
        for row in elements(m):
            for v in row:
                v.setGrad(1.5)
        m.randomInit()
        first = values(m)
        flat = [x for row in first for x in row]
        assert all(-0.01 <= x <= 0.01 for x in flat)
        assert len(set(flat)) > 1
        assert grads(m) == [[1.5] * 5] * 4
        m.randomInit()
        assert values(m) != first
        assert all(tracks(v) for row in elements(m) for v in row)

    def test_random_init_writes_shared_nodes_in_place_and_keeps_flags_and_links(self):
        a = matrix([[1.0, 2.0]], requires_grad=True)
        r = a * 2.0
        frozen = cv.Matrix(1, 2, False)
        frozen.randomInit()
        assert not any(tracks(v) for v in elements(frozen)[0])
        view = r[0]
        r.randomInit()
        assert values(view) == values(r)
        assert all(-0.01 <= x <= 0.01 for x in values(r)[0])
        backward_from(r[0, 0] * 1.0)  # the link to a survives
        assert a[0, 0].grad == 2.0


# ---------------------------------------------------------------------------
# text renderings
# ---------------------------------------------------------------------------


class TestRenderings:
    @pytest.mark.parametrize(
        "rows, text",
        [
            ([[1.5, -2.0]], "1.500000 -2.000000 \n"),
            ([[0.0, 0.0], [0.0, 0.0]], "0.000000 0.000000 \n0.000000 0.000000 \n"),
            ([[math.nan, math.inf, -math.inf]], "nan inf -inf \n"),
            ([[-0.0], [1e-7], [-1e-7]], "-0.000000 \n0.000000 \n-0.000000 \n"),
            (
                [[123456.7890123, 0.0000016, 2.5e20]],
                "123456.789012 0.000002 250000000000000000000.000000 \n",
            ),
            ([[1.0, 2.0, 3.0]], "1.000000 2.000000 3.000000 \n"),
        ],
        ids=["one-row", "zeros", "non-finite", "signed-small", "wide", "three"],
    )
    def test_value_grid_and_repr(self, rows, text):
        m = matrix(rows)
        assert m.getValsMatrix() == text
        assert repr(m) == f"Matrix({m.rows}, {m.cols}) = \n" + text
        assert str(m) == repr(m)

    @pytest.mark.parametrize(
        "shape, grid",
        [((0, 3), ""), ((0, -5), ""), ((2, 0), "\n\n"), ((1, 0), "\n")],
    )
    def test_empty_shapes(self, shape, grid):
        m = cv.Matrix(*shape)
        assert m.getValsMatrix() == grid
        assert m.getGradsMatrix() == grid
        assert repr(m) == f"Matrix({shape[0]}, {shape[1]}) = \n" + grid

    def test_grad_grid_reads_gradients(self):
        m = matrix([[1.0, 2.0], [3.0, 4.0]])
        assert m.getGradsMatrix() == "0.000000 0.000000 \n0.000000 0.000000 \n"
        backward_from(weighted_sum(elements(m * -2.0)))
        assert m.getGradsMatrix() == "-1.500000 -2.125000 \n-2.750000 -3.375000 \n"
        assert m.getValsMatrix() == "1.000000 2.000000 \n3.000000 4.000000 \n"
        m[0, 1].setGrad(math.nan)
        assert m.getGradsMatrix().split("\n")[0] == "-1.500000 nan "


# ---------------------------------------------------------------------------
# arithmetic with broadcasting
# ---------------------------------------------------------------------------

B_SHAPES = [
    pytest.param((2, 3), lambda i, j: (i, j), id="same-shape"),
    pytest.param((1, 1), lambda i, j: (0, 0), id="scalar"),
    pytest.param((1, 3), lambda i, j: (0, j), id="row-vector"),
    pytest.param((2, 1), lambda i, j: (i, 0), id="column-vector"),
]

ELEMENTWISE_BINARY = [
    pytest.param(lambda a, b: a + b, lambda a, b: a + b, id="__add__"),
    pytest.param(lambda a, b: a.add(b), lambda a, b: a + b, id="add"),
    pytest.param(lambda a, b: a.add(other=b), lambda a, b: a + b, id="add-keyword"),
    pytest.param(lambda a, b: a - b, lambda a, b: a - b, id="__sub__"),
    pytest.param(lambda a, b: a.subtract(b), lambda a, b: a - b, id="subtract"),
]


class TestBroadcasting:
    @pytest.mark.parametrize("b_shape, index", B_SHAPES)
    @pytest.mark.parametrize("mat_op, var_op", ELEMENTWISE_BINARY)
    def test_values_and_gradients_match_var_ops(self, b_shape, index, mat_op, var_op):
        a_rows = random_rows(2, 3, seed=1)
        b_rows = random_rows(*b_shape, seed=2)
        a, b = var_grid(a_rows), var_grid(b_rows)
        a2, b2 = var_grid(a_rows), var_grid(b_rows)
        A, B = matrix(a), matrix(b)

        C = mat_op(A, B)
        expected = [
            [var_op(a2[i][j], b2[index(i, j)[0]][index(i, j)[1]]) for j in range(3)]
            for i in range(2)
        ]
        assert (C.rows, C.cols) == (2, 3)
        assert_same_grid(values(C), values(expected))
        assert values(C) == var_op(np.array(a_rows), np.array(b_rows)).tolist()

        backward_from(weighted_sum(elements(C)))
        backward_from(weighted_sum(expected))
        assert_same_grid(grads(a), grads(a2))
        assert_same_grid(grads(b), grads(b2))
        # operands keep their values
        assert values(A) == a_rows and values(B) == b_rows

    @pytest.mark.parametrize(
        "a_shape, b_shape",
        [
            ((2, 3), (3, 2)),
            ((2, 3), (1, 2)),
            ((2, 3), (2, 2)),
            ((2, 3), (3, 3)),
            ((1, 3), (2, 3)),
            ((2, 1), (2, 3)),
            ((1, 1), (2, 2)),
            ((2, 3), (3, 1)),
        ],
        ids=str,
    )
    @pytest.mark.parametrize(
        "op",
        [lambda a, b: a + b, lambda a, b: a.add(b), lambda a, b: a - b, lambda a, b: a.subtract(b)],
        ids=["__add__", "add", "__sub__", "subtract"],
    )
    def test_mismatch_message_never_stretches_left_operand(self, a_shape, b_shape, op):
        A, B = cv.Matrix(*a_shape), cv.Matrix(*b_shape)
        with pytest.raises(RuntimeError) as exc:
            op(A, B)
        assert str(exc.value) == (
            f"Dimension mismatch when attempting to add matrices - "
            f"({a_shape[0]}, {a_shape[1]}) + ({b_shape[0]}, {b_shape[1]})"
        )

    @pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: a @ b], ids=["add", "matmul"])
    def test_failed_operation_records_no_links(self, op):
        a = matrix([[1.0, 2.0], [3.0, 4.0]])
        x = a * 2.0  # intermediate: expanded only when all its links are used
        with pytest.raises(RuntimeError):
            op(x, cv.Matrix(3, 3))
        backward_from(weighted_sum(elements(x)))
        assert grads(a) == [[1.5, 2.125], [2.75, 3.375]]

    @pytest.mark.parametrize(
        "a_shape, b_shape",
        [((0, 3), (1, 3)), ((0, 3), (0, 3)), ((2, 0), (2, 0)), ((2, 0), (1, 1)), ((2, 0), (2, 1))],
        ids=str,
    )
    def test_zero_dimension_shapes_give_empty_results(self, a_shape, b_shape):
        for result in (
            cv.Matrix(*a_shape) + cv.Matrix(*b_shape),
            cv.Matrix(*a_shape) - cv.Matrix(*b_shape),
        ):
            assert (result.rows, result.cols) == a_shape
            assert result.getValsMatrix() == ("\n" * a_shape[0] if a_shape[1] == 0 else "")

    def test_broadcast_row_gradient_collects_one_contribution_per_row(self):
        A = matrix(random_rows(4, 3, seed=3))
        b = matrix([[0.5, -1.0, 2.0]])
        Y = A + b
        total = Y[0, 0]
        for i in range(4):
            for j in range(3):
                if (i, j) != (0, 0):
                    total = total + Y[i, j]
        backward_from(total)
        assert grads(b) == [[4.0, 4.0, 4.0]]
        assert grads(A) == [[1.0] * 3] * 4

    def test_broadcast_gradients_match_finite_differences(self):
        def build(vs):
            A = matrix([vs[0:3], vs[3:6]])
            col = matrix([[vs[6]], [vs[7]]])
            row = matrix([vs[8:11]])
            Y = ((A - col) + row).pow(2)
            return weighted_sum(elements(Y.sin()))

        assert_grads_match_fd(build, [0.3, -1.1, 0.8, 1.7, -0.4, 0.2, 0.5, -0.9, 0.1, 0.6, -0.2])

    def test_non_tracking_operands_give_non_tracking_elements(self):
        A = matrix([[1.0, 2.0]], requires_grad=False)
        B = matrix([[3.0, 4.0]], requires_grad=False)
        T = matrix([[5.0, 6.0]])
        assert not any(tracks(v) for v in elements(A + B)[0])
        assert not any(tracks(v) for v in elements(A - 1.0)[0])
        mixed = A + T
        assert all(tracks(v) for v in elements(mixed)[0])
        T.resetGradAndParents()
        backward_from(weighted_sum(elements(A - T)))
        assert grads(A) == [[0.0, 0.0]]
        assert grads(T) == [[-0.75, -1.0625]]


# ---------------------------------------------------------------------------
# scalar forms and powers
# ---------------------------------------------------------------------------

SCALAR_OPS = [
    # matrix form, Var form
    pytest.param(lambda m: m + 2.5, lambda v: v + 2.5, id="M+x"),
    pytest.param(lambda m: 2.5 + m, lambda v: v + 2.5, id="x+M"),
    pytest.param(lambda m: m + 3, lambda v: v + 3.0, id="M+int"),
    pytest.param(lambda m: 3 + m, lambda v: v + 3.0, id="int+M"),
    pytest.param(lambda m: m.add(0.1), lambda v: v + 0.1, id="add"),
    pytest.param(lambda m: m - 0.3, lambda v: v - 0.3, id="M-x"),
    pytest.param(lambda m: m.subtract(other=0.3), lambda v: v - 0.3, id="subtract"),
    pytest.param(lambda m: m * 1.7, lambda v: v * 1.7, id="M*x"),
    pytest.param(lambda m: 1.7 * m, lambda v: v * 1.7, id="x*M"),
    pytest.param(lambda m: 2 * m, lambda v: v * 2.0, id="int*M"),
    pytest.param(lambda m: m.multiply(-0.6), lambda v: v * -0.6, id="multiply"),
    pytest.param(lambda m: m / 0.7, lambda v: v / 0.7, id="M/x"),
    pytest.param(lambda m: m / 3, lambda v: v / 3.0, id="M/int"),
    pytest.param(lambda m: m.divide(0.7), lambda v: v / 0.7, id="divide"),
    pytest.param(lambda m: m**2, lambda v: v.pow(2), id="M**2"),
    pytest.param(lambda m: m.pow(3), lambda v: v.pow(3), id="pow3"),
    pytest.param(lambda m: m.pow(power=-2), lambda v: v.pow(-2), id="pow-2"),
    pytest.param(lambda m: m.pow(0), lambda v: v.pow(0), id="pow0"),
]


class TestScalarForms:
    @pytest.mark.parametrize("mat_op, var_op", SCALAR_OPS)
    def test_values_and_gradients_match_var_ops(self, mat_op, var_op):
        rows = random_rows(2, 3, seed=4)
        a, a2 = var_grid(rows), var_grid(rows)
        A = matrix(a)
        C = mat_op(A)
        expected = [[var_op(v) for v in row] for row in a2]
        assert (C.rows, C.cols) == (2, 3)
        assert_same_grid(values(C), values(expected))
        backward_from(weighted_sum(elements(C)))
        backward_from(weighted_sum(expected))
        assert_same_grid(grads(a), grads(a2))
        assert values(A) == rows

    @pytest.mark.parametrize(
        "op, expected_vals, expected_grads",
        [
            (lambda m: m + 2.0, [[3.0, 0.0]], [[1.0, 1.0]]),
            (lambda m: m - 2.0, [[-1.0, -4.0]], [[1.0, 1.0]]),
            (lambda m: m * 3.0, [[3.0, -6.0]], [[3.0, 3.0]]),
            (lambda m: m / 4.0, [[0.25, -0.5]], [[0.25, 0.25]]),
            (lambda m: m**2, [[1.0, 4.0]], [[2.0, -4.0]]),
            (lambda m: m**3, [[1.0, -8.0]], [[3.0, 12.0]]),
        ],
        ids=["add", "subtract", "multiply", "divide", "square", "cube"],
    )
    def test_known_values_and_gradients(self, op, expected_vals, expected_grads):
        m = matrix([[1.0, -2.0]])
        out = op(m)
        assert values(out) == expected_vals
        backward_from(out[0, 0] + out[0, 1])
        assert grads(m) == expected_grads

    def test_division_by_zero_is_not_an_error(self):
        m = matrix([[1.0, -1.0, 0.0]])
        out = m / 0.0
        assert values(out)[0][:2] == [math.inf, -math.inf]
        assert math.isnan(values(out)[0][2])
        backward_from(out[0, 0] * 1.0)
        assert m[0, 0].grad == math.inf


class TestUnsupportedOperands:
    @pytest.mark.parametrize(
        "op",
        [
            pytest.param(lambda m, n: 1 - m, id="1-M"),
            pytest.param(lambda m, n: 2.0 - m, id="2.0-M"),
            pytest.param(lambda m, n: 2.0 / m, id="2.0/M"),
            pytest.param(lambda m, n: -m, id="-M"),
            pytest.param(lambda m, n: m * n, id="M*N"),
            pytest.param(lambda m, n: m / n, id="M/N"),
            pytest.param(lambda m, n: m + cv.Var(1.0), id="M+Var"),
            pytest.param(lambda m, n: cv.Var(1.0) + m, id="Var+M"),
            pytest.param(lambda m, n: m - cv.Var(1.0), id="M-Var"),
            pytest.param(lambda m, n: m**2.0, id="M**2.0"),
            pytest.param(lambda m, n: m**n, id="M**N"),
            pytest.param(lambda m, n: 2**m, id="2**M"),
            pytest.param(lambda m, n: m @ 2.0, id="M@2.0"),
            pytest.param(lambda m, n: 2.0 @ m, id="2.0@M"),
            pytest.param(lambda m, n: m + "a", id="M+str"),
            pytest.param(lambda m, n: m + None, id="M+None"),
            pytest.param(lambda m, n: abs(m), id="abs(M)"),
        ],
    )
    def test_operators_raise_pythons_type_error(self, op):
        m, n = matrix([[1.0, 2.0]]), matrix([[3.0, 4.0]])
        with pytest.raises(TypeError) as exc:
            op(m, n)
        # the operators return NotImplemented; the message is Python's own
        assert "incompatible function arguments" not in str(exc.value)
        assert "operand" in str(exc.value)

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda m, n: m.add("a"), id="add-str"),
            pytest.param(lambda m, n: m.add(None), id="add-None"),
            pytest.param(lambda m, n: m.add(cv.Var(1.0)), id="add-Var"),
            pytest.param(lambda m, n: m.subtract([1.0]), id="subtract-list"),
            pytest.param(lambda m, n: m.multiply(n), id="multiply-Matrix"),
            pytest.param(lambda m, n: m.divide(n), id="divide-Matrix"),
            pytest.param(lambda m, n: m.pow(0.5), id="pow-float"),
            pytest.param(lambda m, n: m.pow(2, 3), id="pow-two-args"),
            pytest.param(lambda m, n: m.matmul(2.0), id="matmul-float"),
            pytest.param(lambda m, n: m.add(x=n), id="add-bad-keyword"),
            pytest.param(lambda m, n: cv.matmul(m, 2.0), id="matmul-fn-float"),
            pytest.param(lambda m, n: cv.matmul(m), id="matmul-fn-missing"),
            pytest.param(lambda m, n: m.leakyRelu("a"), id="leakyRelu-str"),
            pytest.param(lambda m, n: m.elu(None), id="elu-None"),
            pytest.param(lambda m, n: m.sin(1.0), id="sin-extra"),
        ],
    )
    def test_named_methods_raise_binding_type_error(self, call):
        m, n = matrix([[1.0, 2.0]]), matrix([[3.0], [4.0]])
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(m, n)


# ---------------------------------------------------------------------------
# matrix product
# ---------------------------------------------------------------------------

MATMUL_FORMS = [
    pytest.param(lambda a, b: a @ b, id="operator"),
    pytest.param(lambda a, b: a.matmul(b), id="method"),
    pytest.param(lambda a, b: a.matmul(other=b), id="method-keyword"),
    pytest.param(lambda a, b: cv.matmul(a, b), id="function"),
    pytest.param(lambda a, b: cv.matmul(A=a, B=b), id="function-keywords"),
]


def chained_product(a, b):
    """The product as Var operations: ((0 + a0*b0) + a1*b1) + ..."""
    n, inner, m = len(a), len(b), len(b[0]) if b else 0
    out = []
    for i in range(n):
        row = []
        for j in range(m):
            acc = cv.Var(0.0, False)
            for k in range(inner):
                acc = acc + a[i][k] * b[k][j]
            row.append(acc)
        out.append(row)
    return out


class TestMatmul:
    @pytest.mark.parametrize("form", MATMUL_FORMS)
    @pytest.mark.parametrize(
        "shapes",
        [((2, 3), (3, 4)), ((1, 1), (1, 1)), ((3, 1), (1, 2)), ((1, 7), (7, 1)), ((4, 6), (6, 3))],
        ids=str,
    )
    def test_matches_var_chain_bit_for_bit(self, form, shapes):
        (n, k), (_, m) = shapes
        a_rows = random_rows(n, k, seed=5)
        b_rows = random_rows(k, m, seed=6)
        a, b = var_grid(a_rows), var_grid(b_rows)
        a2, b2 = var_grid(a_rows), var_grid(b_rows)
        C = form(matrix(a), matrix(b))
        expected = chained_product(a2, b2)
        assert (C.rows, C.cols) == (n, m)
        assert_same_grid(values(C), values(expected))
        np.testing.assert_allclose(
            values(C), np.array(a_rows) @ np.array(b_rows), rtol=1e-12, atol=1e-12
        )

        backward_from(weighted_sum(elements(C)))
        backward_from(weighted_sum(expected))
        assert_same_grid(grads(a), grads(a2))
        assert_same_grid(grads(b), grads(b2))

    def test_summation_order_is_left_to_right(self):
        # a 1.0 added to 1e17 is lost; it survives only after the cancellation
        B = matrix([[1.0], [1.0], [1.0]])
        assert (matrix([[1.0, 1e17, -1e17]]) @ B)[0, 0].val == 0.0
        assert (matrix([[1e17, -1e17, 1.0]]) @ B)[0, 0].val == 1.0
        # the chain starts from +0.0, so a single -0.0 product becomes +0.0
        single = (matrix([[-1.0]]) @ matrix([[0.0]]))[0, 0].val
        assert single == 0.0 and math.copysign(1.0, single) == 1.0

    def test_gradients_match_finite_differences(self):
        def build(vs):
            A = matrix([vs[0:3], vs[3:6]])
            B = matrix([vs[6:8], vs[8:10], vs[10:12]])
            return weighted_sum(elements((A @ B).tanh()))

        assert_grads_match_fd(build, [0.1 * k - 0.55 for k in range(12)])

    @pytest.mark.parametrize("form", MATMUL_FORMS)
    @pytest.mark.parametrize(
        "a_shape, b_shape",
        [((2, 3), (2, 4)), ((2, 3), (4, 3)), ((1, 0), (1, 1)), ((3, 2), (3, 2))],
        ids=str,
    )
    def test_dimension_mismatch(self, form, a_shape, b_shape):
        with pytest.raises(RuntimeError) as exc:
            form(cv.Matrix(*a_shape), cv.Matrix(*b_shape))
        assert str(exc.value) == (
            f"Dimension mismatch when attempting to matmul matrices - "
            f"({a_shape[0]}, {a_shape[1]}) @ ({b_shape[0]}, {b_shape[1]})"
        )

    @pytest.mark.parametrize("form", MATMUL_FORMS)
    def test_empty_inner_dimension_gives_constant_zeros(self, form):
        C = form(cv.Matrix(2, 0), cv.Matrix(0, 3))
        assert (C.rows, C.cols) == (2, 3)
        assert values(C) == [[0.0] * 3] * 2
        assert not any(tracks(v) for row in elements(C) for v in row)

    def test_non_tracking_factor_receives_no_gradient(self):
        A = matrix([[1.0, 2.0]])
        B = matrix([[3.0], [4.0]], requires_grad=False)
        C = A @ B
        backward_from(C[0, 0] * 1.0)
        assert grads(A) == [[3.0, 4.0]]
        assert grads(B) == [[0.0], [0.0]]
        assert tracks(C[0, 0])
        D = B @ matrix([[1.0, 1.0]], requires_grad=False)
        assert not any(tracks(v) for row in elements(D) for v in row)

    @pytest.mark.slow
    def test_large_product_backward_and_release(self):
        result = run_python(
            """
            import gc
            import _corvalith as cv
            n = 128
            A = cv.Matrix(n, n)
            B = cv.Matrix(n, n)
            for i in range(n):
                A[i] = [0.5] * n
                B[i] = [float(i % 4)] * n
            C = A @ B
            total = cv.Var(0.0, False)
            for i in range(n):
                for j in range(n):
                    total = total + C[i, j]
            total.grad = 1.0
            total.backward()
            print(total.val, A[3, 5].grad, A[0, 6].grad, B[7, 9].grad)
            del total, C
            gc.collect()
            del A, B
            gc.collect()
            print("released")
            """
        )
        assert result.returncode == 0, result.stderr
        # C[i, j] = 0.5 * sum_k (k % 4) = 0.5 * 192 = 96; 16384 of them
        # d total / d A[i, k] = sum_j B[k, j] = 128 * (k % 4)
        # d total / d B[k, j] = sum_i A[i, k] = 64
        assert result.stdout.split() == ["1572864.0", "128.0", "256.0", "64.0", "released"]


# ---------------------------------------------------------------------------
# element-wise functions
# ---------------------------------------------------------------------------

FUNCTIONS = [
    pytest.param(lambda m: m.sin(), lambda v: v.sin(), id="sin"),
    pytest.param(lambda m: m.cos(), lambda v: v.cos(), id="cos"),
    pytest.param(lambda m: m.tan(), lambda v: v.tan(), id="tan"),
    pytest.param(lambda m: m.sec(), lambda v: v.sec(), id="sec"),
    pytest.param(lambda m: m.csc(), lambda v: v.csc(), id="csc"),
    pytest.param(lambda m: m.cot(), lambda v: v.cot(), id="cot"),
    pytest.param(lambda m: m.log(), lambda v: v.log(), id="log"),
    pytest.param(lambda m: m.exp(), lambda v: v.exp(), id="exp"),
    pytest.param(lambda m: m.abs(), lambda v: v.abs(), id="abs"),
    pytest.param(lambda m: m.relu(), lambda v: v.relu(), id="relu"),
    pytest.param(lambda m: m.leakyRelu(), lambda v: v.leakyRelu(), id="leakyRelu"),
    pytest.param(lambda m: m.leakyRelu(0.2), lambda v: v.leakyRelu(0.2), id="leakyRelu-0.2"),
    pytest.param(lambda m: m.leakyRelu(alpha=3), lambda v: v.leakyRelu(3.0), id="leakyRelu-int-kw"),
    pytest.param(lambda m: m.tanh(), lambda v: v.tanh(), id="tanh"),
    pytest.param(lambda m: m.sigmoid(), lambda v: v.sigmoid(), id="sigmoid"),
    pytest.param(lambda m: m.silu(), lambda v: v.silu(), id="silu"),
    pytest.param(lambda m: m.elu(), lambda v: v.elu(), id="elu"),
    pytest.param(lambda m: m.elu(alpha=0.5), lambda v: v.elu(0.5), id="elu-0.5-kw"),
]

FUNCTION_INPUT = [[0.3, -1.2, 2.5, 0.0], [-0.7, 1.1, -3.0, 4.2]]


class TestElementwiseFunctions:
    @pytest.mark.parametrize("mat_fn, var_fn", FUNCTIONS)
    def test_each_element_is_the_var_function(self, mat_fn, var_fn):
        a, a2 = var_grid(FUNCTION_INPUT), var_grid(FUNCTION_INPUT)
        A = matrix(a)
        for v in (x for row in a for x in row):
            v.setGrad(0.5)
        for v in (x for row in a2 for x in row):
            v.setGrad(0.5)
        C = mat_fn(A)
        expected = [[var_fn(v) for v in row] for row in a2]
        assert (C.rows, C.cols) == (2, 4)
        assert_same_grid(values(C), values(expected))
        # the source keeps its values and gradients
        assert values(A) == FUNCTION_INPUT
        assert grads(A) == [[0.5] * 4] * 2
        backward_from(weighted_sum(elements(C)))
        backward_from(weighted_sum(expected))
        assert_same_grid(grads(a), grads(a2))
        assert all(tracks(v) for row in a for v in row)

    @pytest.mark.parametrize("mat_fn, var_fn", FUNCTIONS)
    def test_non_tracking_elements_give_non_tracking_results(self, mat_fn, var_fn):
        A = matrix([[0.4, -0.9]], requires_grad=False)
        C = mat_fn(A)
        assert not any(tracks(v) for v in elements(C)[0])
        assert not any(tracks(v) for v in elements(A)[0])

    @pytest.mark.parametrize("mat_fn, var_fn", FUNCTIONS)
    @pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, -2)], ids=str)
    def test_empty_shapes_keep_their_shape(self, mat_fn, var_fn, shape):
        C = mat_fn(cv.Matrix(*shape))
        assert (C.rows, C.cols) == shape

    def test_activation_defaults(self):
        m = matrix([[-2.0, -0.5, 0.0, 1.5]])
        assert values(m.leakyRelu()) == values(m.leakyRelu(0.01)) == [[-0.02, -0.005, 0.0, 1.5]]
        assert values(m.leakyRelu()) != values(m.leakyRelu(0.02))
        assert values(m.elu()) == values(m.elu(1.0))
        assert values(m.elu()) != values(m.elu(0.5))

    def test_functions_gradients_match_finite_differences(self):
        def build(vs):
            m = matrix([vs[:3], vs[3:]])
            parts = [
                m.sin(),
                m.cos(),
                m.exp(),
                m.tanh(),
                m.sigmoid(),
                m.silu(),
                m.elu(0.7),
                m.leakyRelu(0.3),
                m.abs(),
                (m + 3.0).log(),
                m.tan(),
                (m + 2.0).sec(),
                (m + 2.0).csc(),
                (m + 2.0).cot(),
            ]
            total = cv.Var(0.0, False)
            for p in parts:
                total = total + weighted_sum(elements(p))
            return total

        assert_grads_match_fd(build, [0.3, -0.8, 0.45, -0.2, 0.9, -1.1])


# ---------------------------------------------------------------------------
# softmax
# ---------------------------------------------------------------------------


def softmax_by_var_ops(row):
    m = row[0].val
    for v in row[1:]:
        if v.val > m:
            m = v.val
    total = cv.Var(0.0, False)
    exps = []
    for v in row:
        e = (v - m).exp()
        exps.append(e)
        total = total + e
    return [e / total for e in exps]


class TestSoftmax:
    def test_one_two_three_exact(self):
        out = matrix([[1.0, 2.0, 3.0]]).softmax()
        e = [math.exp(-2.0), math.exp(-1.0), math.exp(0.0)]
        s = ((0.0 + e[0]) + e[1]) + e[2]
        assert values(out) == [[e[0] / s, e[1] / s, e[2] / s]]

    def test_large_equal_inputs_do_not_overflow(self):
        assert values(matrix([[1000.0, 1000.0]]).softmax()) == [[0.5, 0.5]]

    def test_rows_are_independent(self):
        assert values(matrix([[1.0, 1.0], [0.0, 0.0]]).softmax()) == [[0.5, 0.5], [0.5, 0.5]]
        rows = [[1.0, 2.0, 3.0], [10.0, 0.0, -10.0], [-5.0, -5.5, 700.0]]
        together = values(matrix(rows).softmax())
        separately = [values(matrix([r]).softmax())[0] for r in rows]
        assert together == separately
        for r in together:
            assert sum(r) == pytest.approx(1.0, abs=1e-15)

    def test_gradient_through_shift_by_maximum(self):
        x = matrix([[0.0, 0.0]])
        y = x.softmax()
        loss = y[0, 0] * 1.0 + y[0, 1] * 0.0
        backward_from(loss)
        assert grads(x) == [[0.25, -0.25]]

    def test_values_and_gradients_match_var_ops(self):
        rows = random_rows(3, 4, seed=7, lo=-3.0, hi=3.0)
        a, a2 = var_grid(rows), var_grid(rows)
        A = matrix(a)
        out = A.softmax()
        expected = [softmax_by_var_ops(r) for r in a2]
        assert_same_grid(values(out), values(expected))
        assert values(A) == rows
        backward_from(weighted_sum(elements(out)))
        backward_from(weighted_sum(expected))
        assert_same_grid(grads(a), grads(a2))

    def test_gradients_match_finite_differences(self):
        def build(vs):
            return weighted_sum(elements(matrix([vs[:3], vs[3:]]).softmax()))

        assert_grads_match_fd(build, [0.2, -1.3, 0.7, 2.0, 2.0, -0.4])

    @pytest.mark.parametrize(
        "row",
        [
            [math.nan, 1.0, 2.0],
            [1.0, math.nan, 2.0],
            [1.0, 2.0, math.nan],
            [1.0, math.inf, 2.0],
            [math.inf, math.inf, 0.0],
        ],
        ids=["nan-first", "nan-middle", "nan-last", "inf", "two-inf"],
    )
    def test_non_finite_row_gives_nan_row_only(self, row):
        out = values(matrix([row, [0.0, 0.0, math.log(2.0)]]).softmax())
        assert all(math.isnan(x) for x in out[0])
        assert out[1] == pytest.approx([0.25, 0.25, 0.5], abs=1e-15)

    def test_negative_infinity_is_a_zero_weight(self):
        out = values(matrix([[-math.inf, 0.0, 0.0]]).softmax())
        assert out == [[0.0, 0.5, 0.5]]

    @pytest.mark.parametrize("shape", [(2, 0), (0, 3), (0, 0), (0, -4)], ids=str)
    def test_empty_shapes(self, shape):
        out = cv.Matrix(*shape).softmax()
        assert (out.rows, out.cols) == shape
        assert out.getValsMatrix() == "\n" * max(shape[0], 0)

    def test_tracking_is_decided_per_row(self):
        m = cv.Matrix(2, 2, False)
        m[0, 1] = cv.Var(0.5)
        out = m.softmax()
        assert [tracks(v) for v in elements(out)[0]] == [True, True]
        assert [tracks(v) for v in elements(out)[1]] == [False, False]


# ---------------------------------------------------------------------------
# class surface: registration order, signatures and docstrings
# ---------------------------------------------------------------------------

M_T = "_corvalith.Matrix"
V_T = "_corvalith.Var"
F_T = "typing.SupportsFloat | typing.SupportsIndex"
I_T = "typing.SupportsInt | typing.SupportsIndex"
SELF = f"self: {M_T}"


def _unary(doc):
    return [(f"({SELF}) -> {M_T}", doc)]


MEMBERS = {
    "__init__": [
        (
            f"({SELF}, rows: {I_T}, cols: {I_T}, requires_grad: bool = True) -> None",
            "Create a 2D Matrix of size (rows x cols) filled with 0s and optional gradient tracking.",
        )
    ],
    "rows": None,
    "cols": None,
    "__getitem__": [
        (f"({SELF}, arg0: {I_T}) -> {M_T}", "Get a row from the Matrix."),
        (f"({SELF}, arg0: tuple) -> {V_T}", "Get an item from the Matrix."),
    ],
    "__setitem__": [
        (
            f"({SELF}, index: {I_T}, value: collections.abc.Sequence) -> None",
            "Set a row in the Matrix.",
        ),
        (
            f"({SELF}, index: tuple, value: {F_T}) -> None",
            "Set an item in the Matrix to a new double.",
        ),
        (
            f"({SELF}, index: tuple, value: {V_T}) -> None",
            "Set an item from the Matrix to a new variable.",
        ),
    ],
    "resetGradAndParents": [
        (
            f"({SELF}) -> None",
            "Set all gradients in the matrix to 0.0 and clear any parent node references.",
        )
    ],
    "noGrad": [
        (f"({SELF}) -> None", "Disable gradient tracking and detach all variables in the matrix.")
    ],
    "detach": [
        (f"({SELF}) -> {M_T}", "Return a detached copy of this matrix with no gradient history.")
    ],
    "randomInit": [
        (f"({SELF}) -> None", "Randomly initialize all variables in the matrix with small values.")
    ],
    "getValsMatrix": [(f"({SELF}) -> str", "Get all of the values in the matrix.")],
    "getGradsMatrix": [(f"({SELF}) -> str", "Get all of the gradients in the matrix.")],
    "add": [
        (f"({SELF}, other: {M_T}) -> {M_T}", "Add another matrix to the current matrix."),
        (
            f"({SELF}, other: {F_T}) -> {M_T}",
            "Add a double to each variable in the current matrix.",
        ),
    ],
    "__add__": [(f"({SELF}, other: {M_T}) -> {M_T}", ""), (f"({SELF}, other: {F_T}) -> {M_T}", "")],
    "__radd__": [(f"({SELF}, other: {F_T}) -> {M_T}", "")],
    "subtract": [
        (f"({SELF}, other: {M_T}) -> {M_T}", "Subtract another matrix from the current matrix."),
        (
            f"({SELF}, other: {F_T}) -> {M_T}",
            "Subtract a double from each variable in the current matrix.",
        ),
    ],
    "__sub__": [(f"({SELF}, other: {M_T}) -> {M_T}", ""), (f"({SELF}, other: {F_T}) -> {M_T}", "")],
    "multiply": [
        (
            f"({SELF}, other: {F_T}) -> {M_T}",
            "Multiply a double with each variable in the current matrix.",
        )
    ],
    "__mul__": [(f"({SELF}, other: {F_T}) -> {M_T}", "")],
    "__rmul__": [(f"({SELF}, other: {F_T}) -> {M_T}", "")],
    "matmul": [
        (
            f"({SELF}, other: {M_T}) -> {M_T}",
            "Matrix multiply the current matrix with another matrix.",
        )
    ],
    "__matmul__": [(f"({SELF}, other: {M_T}) -> {M_T}", "")],
    "divide": [
        (
            f"({SELF}, other: {F_T}) -> {M_T}",
            "Divide a double from each variable in teh current matrix.",
        )
    ],
    "__truediv__": [(f"({SELF}, other: {F_T}) -> {M_T}", "")],
    "pow": [
        (
            f"({SELF}, power: {I_T}) -> {M_T}",
            "Take the power of each variable in the current matrix to an integer.",
        )
    ],
    "__pow__": [(f"({SELF}, power: {I_T}) -> {M_T}", "")],
    "sin": _unary("Take the sine of each variable in the current matrix."),
    "cos": _unary("Take the cosine of each variable in the current matrix."),
    "tan": _unary("Take the tangent of each variable in the current matrix."),
    "sec": _unary("Take the secant of each variable in the current matrix."),
    "csc": _unary("Take the cosecant of each variable in the current matrix."),
    "cot": _unary("Take the cotangent of each variable in the current matrix."),
    "log": _unary("Take the natural logarithm ln(x) of each variable in the current matrix."),
    "exp": _unary("Get the exponential value exp(var) of each variable in the current matrix."),
    "abs": _unary("Take the absolute value |x| of each variable in the current matrix."),
    "relu": _unary(
        "Apply the Rectified Linear Unit (ReLU) activation function to each value in the current matrix."
    ),
    "leakyRelu": [
        (
            f"({SELF}, alpha: {F_T} = 0.01) -> {M_T}",
            "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function "
            "to each value in the current matrix.",
        )
    ],
    "tanh": _unary(
        "Apply the Hyperbolic Tangent (Tanh) activation function to each value in the current matrix."
    ),
    "sigmoid": _unary("Apply the Sigmoid activation function to each value in the current matrix."),
    "silu": _unary(
        "Apply the Sigmoid Linear Unit (SiLU) activation function to each value in the current matrix."
    ),
    "elu": [
        (
            f"({SELF}, alpha: {F_T} = 1.0) -> {M_T}",
            "Apply the Exponential Linear Unit (ELU) activation function to each value in the current matrix.",
        )
    ],
    "softmax": _unary("Apply the Softmax activation function to the current matrix."),
    "__repr__": [(f"({SELF}) -> str", "")],
}


class TestClassSurface:
    def test_class_docstring(self):
        assert cv.Matrix.__doc__ == (
            "\nA 2D Matrix of Var objects.\n\nMatrices support all the same operations as Var objects "
            "and accumulate gradients on all variables in the matrix.\n"
        )
        assert cv.Matrix.__module__ == "_corvalith"

    def test_member_registration_order(self):
        names = [
            n
            for n in cv.Matrix.__dict__
            if n not in ("__doc__", "__module__", "_pybind11_conduit_v1_")
        ]
        assert names == list(MEMBERS)
        assert "_pybind11_conduit_v1_" in cv.Matrix.__dict__

    @pytest.mark.parametrize("name", [n for n, v in MEMBERS.items() if v is not None])
    def test_signatures_and_docstrings(self, name):
        expected = [(name + sig, doc) for sig, doc in MEMBERS[name]]
        assert overloads(cv.Matrix.__dict__[name]) == expected

    @pytest.mark.parametrize(
        "name, doc",
        [
            ("rows", "Number of rows in the current 2D matrix."),
            ("cols", "Number of columns in the current 2D matrix."),
        ],
    )
    def test_properties(self, name, doc):
        prop = cv.Matrix.__dict__[name]
        assert isinstance(prop, property)
        assert prop.__doc__ == doc
        assert prop.fset is None
        assert f"({SELF}) -> int" in prop.fget.__doc__

    def test_module_matmul_signature_and_docstring(self):
        assert overloads(cv.matmul) == [
            (
                f"matmul(A: {M_T}, B: {M_T}) -> {M_T}",
                "Matrix multiply a matrix with another matrix.",
            )
        ]

    def test_signatures_never_show_native_type_names(self):
        allowed = {
            M_T,
            V_T,
            F_T,
            I_T,
            "bool",
            "str",
            "int",
            "None",
            "tuple",
            "collections.abc.Sequence",
        }
        funcs = [
            v for v in cv.Matrix.__dict__.values() if callable(v) and getattr(v, "__doc__", None)
        ]
        funcs += [cv.matmul, cv.Matrix.rows.fget, cv.Matrix.cols.fget]
        sigs = [s for f in funcs for s in signature_lines(f)]
        assert len(sigs) > 40
        for sig in sigs:
            match = re.fullmatch(r"\w*\((.*)\) -> (.+)", sig)
            assert match, sig
            params, result = match.groups()
            types = [result]
            for param in params.split(", "):
                _, _, annotation = param.partition(": ")
                types.append(annotation.split(" = ")[0])
            assert set(types) <= allowed, sig


# --- Releasing the graph a matrix ends --------------------------------------------------------

# How the inner matrix is made from A and B, and the gradients its element (1, 0) gives them.
INNER_MATRICES = {
    "element-wise": (lambda A, B: A + B, [[0.0, 0.0], [1.0, 0.0]], [[0.0, 0.0], [1.0, 0.0]]),
    "product": (lambda A, B: A @ B, [[0.0, 0.0], [0.5, 2.0]], [[3.0, 0.0], [4.0, 0.0]]),
}


@pytest.mark.parametrize("inner", INNER_MATRICES)
def test_dropping_the_matrix_that_ends_a_graph_spares_an_inner_node_still_held(inner):
    from corvalith import _graph, backward

    make, a_grads, b_grads = INNER_MATRICES[inner]
    A = matrix([[1.0, 2.0], [3.0, 4.0]])
    B = matrix([[0.5, -1.0], [2.0, 0.25]])
    before = _graph.live_nodes()
    mid = make(A, B)
    held = mid[1, 0] * 1.0  # an element of `mid` alone would keep the whole matrix alive
    value = held.val
    out = (mid * 3.0).relu() + 1.0
    del mid
    del out  # the graph's last references: all but `held` and its parent go
    assert _graph.live_nodes() == before + 2
    # The held node keeps its value and its parent, whose links to A and B are still there.
    assert held.val == value
    backward(held)  # counts only the children still in the graph
    assert (grads(A), grads(B)) == (a_grads, b_grads)
    del held
    assert _graph.live_nodes() == before


@pytest.mark.slow
def test_dropping_a_matrix_whose_elements_end_deep_chains():
    result = run_python(
        """
        import _corvalith as cv
        from corvalith import _graph
        A = cv.Matrix(1, 3)
        before = _graph.live_nodes()
        M = A
        for _ in range(400_000):
            M = M * 1.0
        print(_graph.live_nodes() - before)
        del M  # three chains of 400,000 nodes go at once, in one release
        print(_graph.live_nodes() - before)
        """
    )
    assert (result.returncode, result.stderr, result.stdout.split()) == (0, "", ["1200000", "0"])
