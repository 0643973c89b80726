"""Loss functions: values in their exact order of operations, gradients, errors and edge cases."""

import math

import _corvalith as cv
import numpy as np
import pytest
from helpers import backward_from, bits, central_difference, grads, matrix, values

# --- reference computations with plain Python floats, in the library's order --------------------


def ref_mse(labels, preds):
    acc = 0.0
    for lrow, prow in zip(labels, preds):
        for y, p in zip(lrow, prow):
            d = y - p
            acc = acc + d**2
    return acc / float(len(labels) * len(labels[0]))


def ref_mae(labels, preds):
    acc = 0.0
    for lrow, prow in zip(labels, preds):
        for y, p in zip(lrow, prow):
            acc = acc + abs(y - p)
    return acc / float(len(labels) * len(labels[0]))


def ref_bce(labels, preds, eps=1e-7):
    acc = 0.0
    for lrow, prow in zip(labels, preds):
        for y, p in zip(lrow, prow):
            a = math.log(p + eps)
            q = 1.0 - p
            c = math.log(q + eps)
            r = 1.0 - y
            e = y * a
            f = r * c
            acc = acc - (e + f)
    return acc / float(len(labels) * len(labels[0]))


def ref_ce(labels, preds, eps=1e-9):
    acc = 0.0
    for (y,), prow in zip(labels, preds):
        acc = acc - math.log(prow[int(y)] + eps)
    return acc / float(len(labels))


def ref_ce_logits(labels, logits):
    acc = 0.0
    for (y,), row in zip(labels, logits):
        m = row[0]
        for v in row[1:]:
            if v > m:
                m = v
        s = 0.0
        for v in row:
            s = s + math.exp(v - m)
        lse = math.log(s) + m
        acc = acc - (row[int(y)] - lse)
    return acc / float(len(labels))


# Data chosen so that another summation order (column-major, reversed rows) or a multiplication
# by 1/n instead of the division gives a different double.
ELEMENTWISE_LABELS = [[-1.5, 2.47, -3.56], [-0.62, 0.3, 0.98]]
ELEMENTWISE_PREDS = [[-1.88, -1.92, 2.98], [1.85, 0.54, 0.34]]
BCE_LABELS = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.8]]
BCE_PREDS = [[0.31, 0.52, 0.54], [0.83, 0.95, 0.68]]
CE_LABELS = [[2], [1], [2]]
CE_PREDS = [[0.53, 0.74, 0.58], [0.36, 0.59, 0.47], [0.34, 0.08, 0.27]]
LOGIT_LABELS = [[0], [0], [2]]
LOGITS = [[-2.0, -1.3, 0.9], [-1.0, -2.5, -2.5], [0.1, -3.5, -0.1]]


@pytest.mark.parametrize(
    "loss, labels, preds, expected",
    [
        pytest.param(
            cv.MSELoss,
            ELEMENTWISE_LABELS,
            ELEMENTWISE_PREDS,
            ref_mse(ELEMENTWISE_LABELS, ELEMENTWISE_PREDS),
            id="mse-2x3",
        ),
        pytest.param(cv.MSELoss, [[1, 2], [3, 4]], [[1, 2], [3, 5]], 0.25, id="mse-one-off"),
        pytest.param(
            cv.MAELoss,
            ELEMENTWISE_LABELS,
            ELEMENTWISE_PREDS,
            ref_mae(ELEMENTWISE_LABELS, ELEMENTWISE_PREDS),
            id="mae-2x3",
        ),
        pytest.param(cv.MAELoss, [[1, 2], [3, 4]], [[1, 2], [3, 5]], 0.25, id="mae-one-off"),
        pytest.param(
            cv.BCELoss, BCE_LABELS, BCE_PREDS, ref_bce(BCE_LABELS, BCE_PREDS), id="bce-2x3"
        ),
        pytest.param(cv.BCELoss, [[1]], [[1]], -math.log(1 + 1e-7), id="bce-perfect-is-negative"),
        pytest.param(cv.BCELoss, [[1]], [[0]], -math.log(1e-7), id="bce-worst-is-finite"),
        pytest.param(
            cv.BCELoss, [[0.25]], [[0.5]], ref_bce([[0.25]], [[0.5]]), id="bce-soft-label"
        ),
        pytest.param(
            cv.CrossEntropyLoss, CE_LABELS, CE_PREDS, ref_ce(CE_LABELS, CE_PREDS), id="ce-3-rows"
        ),
        pytest.param(
            cv.CrossEntropyLoss,
            [[0], [1]],
            [[0.7, 0.3], [0.2, 0.8]],
            (0.0 - math.log(0.7 + 1e-9) - math.log(0.8 + 1e-9)) / 2.0,
            id="ce-2-rows",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            LOGIT_LABELS,
            LOGITS,
            ref_ce_logits(LOGIT_LABELS, LOGITS),
            id="logits-3-rows",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            [[2]],
            [[1, 2, 3]],
            ref_ce_logits([[2]], [[1.0, 2.0, 3.0]]),
            id="logits-1-2-3",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits, [[0]], [[1000, 0]], 0.0, id="logits-huge-right"
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits, [[1]], [[1000, 0]], 1000.0, id="logits-huge-wrong"
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            [[1]],
            [[-1000, -1000]],
            ref_ce_logits([[1]], [[-1000.0, -1000.0]]),
            id="logits-huge-negative",
        ),
    ],
)
def test_loss_value_is_exact(loss, labels, preds, expected):
    result = loss(matrix(labels), matrix(preds))
    assert isinstance(result, cv.Var)
    assert bits(result.val, any_nan=True) == bits(expected, any_nan=True)


@pytest.mark.parametrize(
    "labels, logits, expected",
    [
        pytest.param([[2]], [[1, 2, 3]], math.log(math.exp(-2) + math.exp(-1) + 1), id="1-2-3"),
        pytest.param([[1]], [[-1000, -1000]], math.log(2.0), id="huge-negative"),
        pytest.param([[0]], [[1000, 1000, 1000]], math.log(3.0), id="huge-positive"),
    ],
)
def test_logits_loss_matches_closed_form_without_overflow(labels, logits, expected):
    result = cv.CrossEntropyLossWithLogits(matrix(labels), matrix(logits))
    assert result.val == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "loss, preds",
    [
        pytest.param(cv.BCELoss, [[1.5]], id="bce-above-one"),
        pytest.param(cv.BCELoss, [[-0.5]], id="bce-below-zero"),
    ],
)
def test_bce_does_not_clamp_predictions(loss, preds):
    assert math.isnan(loss(matrix([[1]]), matrix(preds)).val)


# --- gradients -----------------------------------------------------------------------------------


def _flat(rows):
    return [float(v) for row in rows for v in row]


def _shape(flat, like):
    cols = len(like[0])
    return [flat[k : k + cols] for k in range(0, len(flat), cols)]


@pytest.mark.parametrize(
    "loss, labels, preds, labels_differentiable",
    [
        pytest.param(cv.MSELoss, ELEMENTWISE_LABELS, ELEMENTWISE_PREDS, True, id="mse"),
        pytest.param(cv.MAELoss, ELEMENTWISE_LABELS, ELEMENTWISE_PREDS, True, id="mae"),
        pytest.param(cv.BCELoss, [[0.0, 1.0, 0.3], [0.8, 1.0, 0.0]], BCE_PREDS, True, id="bce"),
        pytest.param(cv.CrossEntropyLoss, CE_LABELS, CE_PREDS, False, id="ce"),
        pytest.param(cv.CrossEntropyLossWithLogits, LOGIT_LABELS, LOGITS, False, id="logits"),
    ],
)
def test_gradients_match_central_differences(loss, labels, preds, labels_differentiable):
    lab = matrix(labels)
    pr = matrix(preds)
    backward_from(loss(lab, pr))

    def f_preds(flat):
        return loss(matrix(labels), matrix(_shape(flat, preds))).val

    expected = central_difference(f_preds, _flat(preds))
    assert _flat(grads(pr)) == pytest.approx(expected, rel=1e-5, abs=1e-7)

    if labels_differentiable:

        def f_labels(flat):
            return loss(matrix(_shape(flat, labels)), matrix(preds)).val

        expected = central_difference(f_labels, _flat(labels))
        assert _flat(grads(lab)) == pytest.approx(expected, rel=1e-5, abs=1e-7)
    else:
        # class indices are read as numbers; they never enter the graph
        assert _flat(grads(lab)) == [0.0] * lab.rows


def test_mse_and_mae_gradients_of_the_worked_example():
    labels = matrix([[1, 2], [3, 4]])
    preds = matrix([[1, 2], [3, 5]])
    backward_from(cv.MSELoss(labels, preds))
    assert grads(preds) == [[0.0, 0.0], [0.0, 0.5]]
    assert grads(labels) == [[0.0, 0.0], [0.0, -0.5]]

    labels = matrix([[1, 2], [3, 4]])
    preds = matrix([[1, 2], [3, 5]])
    backward_from(cv.MAELoss(labels, preds))
    # a zero difference has derivative 0 through abs
    assert grads(preds) == [[0.0, 0.0], [0.0, 0.25]]
    assert grads(labels) == [[0.0, 0.0], [0.0, -0.25]]


def test_cross_entropy_touches_only_the_labelled_probabilities():
    preds = matrix([[0.7, 0.3], [0.2, 0.8]])
    backward_from(cv.CrossEntropyLoss(matrix([[0], [1]]), preds))
    g = grads(preds)
    assert g[0][1] == 0.0 and g[1][0] == 0.0
    assert g[0][0] == pytest.approx(-1 / (2 * (0.7 + 1e-9)), rel=1e-12)
    assert g[1][1] == pytest.approx(-1 / (2 * (0.8 + 1e-9)), rel=1e-12)


@pytest.mark.parametrize(
    "labels, logits",
    [
        pytest.param([[2]], [[1, 2, 3]], id="small"),
        pytest.param([[0], [1]], [[1000, 0, 999], [0, -1000, 3]], id="huge"),
    ],
)
def test_logits_gradient_is_softmax_minus_one_hot(labels, logits):
    lg = matrix(logits)
    backward_from(cv.CrossEntropyLossWithLogits(matrix(labels), lg))
    x = np.array(logits, dtype=float)
    e = np.exp(x - x.max(axis=1, keepdims=True))
    expected = e / e.sum(axis=1, keepdims=True)
    for i, (c,) in enumerate(labels):
        expected[i, c] -= 1.0
    expected /= len(labels)
    got = np.array(grads(lg))
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-300)


def test_losses_leave_their_inputs_unchanged():
    labels = matrix(ELEMENTWISE_LABELS)
    preds = matrix(ELEMENTWISE_PREDS)
    cv.MSELoss(labels, preds)
    cv.BCELoss(labels, preds)
    assert values(labels) == ELEMENTWISE_LABELS
    assert values(preds) == ELEMENTWISE_PREDS
    assert (labels.rows, labels.cols, preds.rows, preds.cols) == (2, 3, 2, 3)


# --- class indices ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "label, selected",
    [
        pytest.param(1.9, 1, id="1.9-truncates-to-1"),
        pytest.param(-0.5, 0, id="minus-0.5-truncates-to-0"),
        pytest.param(2.999, 2, id="2.999-truncates-to-2"),
        pytest.param(0.0, 0, id="exact-0"),
    ],
)
@pytest.mark.parametrize(
    "loss", [cv.CrossEntropyLoss, cv.CrossEntropyLossWithLogits], ids=["ce", "logits"]
)
def test_class_index_truncates_toward_zero(loss, label, selected):
    row = [0.2, 0.3, 0.5]
    expected = loss(matrix([[selected]]), matrix([row])).val
    result = loss(matrix([[label]]), matrix([row]))
    assert bits(result.val, any_nan=True) == bits(expected, any_nan=True)


@pytest.mark.parametrize(
    "labels, bad_row",
    [
        pytest.param([[0], [1], [0], [2]], 3, id="index-equal-to-columns-row-3"),
        pytest.param([[0], [-1]], 1, id="negative-index"),
        pytest.param([[-1.0001]], 0, id="minus-1.0001-truncates-to-minus-1"),
        pytest.param([[1], [float("nan")]], 1, id="nan"),
        pytest.param([[float("inf")]], 0, id="inf"),
        pytest.param([[-3e9]], 0, id="below-int32"),
        pytest.param([[3e9]], 0, id="above-int32"),
        pytest.param([[0], [5], [7]], 1, id="first-bad-row-reported"),
    ],
)
@pytest.mark.parametrize(
    "loss", [cv.CrossEntropyLoss, cv.CrossEntropyLossWithLogits], ids=["ce", "logits"]
)
def test_class_index_out_of_range(loss, labels, bad_row):
    preds = matrix([[0.5, 0.5]] * len(labels))
    with pytest.raises(RuntimeError) as err:
        loss(matrix(labels), preds)
    assert str(err.value) == f"CrossEntropyLoss class index out of range at row {bad_row}"
    assert values(preds) == [[0.5, 0.5]] * len(labels)
    assert grads(preds) == [[0.0, 0.0]] * len(labels)


# --- shape errors and the order of checks ---------------------------------------------------------


def _zeros(rows, cols):
    return cv.Matrix(rows, cols)


@pytest.mark.parametrize("loss", [cv.MSELoss, cv.MAELoss, cv.BCELoss], ids=["mse", "mae", "bce"])
@pytest.mark.parametrize(
    "lshape, pshape",
    [
        pytest.param((2, 2), (2, 3), id="columns"),
        pytest.param((2, 2), (3, 2), id="rows"),
        pytest.param((1, 4), (4, 1), id="transposed"),
        pytest.param((0, 0), (0, 1), id="empty"),
    ],
)
def test_elementwise_shape_mismatch(loss, lshape, pshape):
    with pytest.raises(RuntimeError) as err:
        loss(_zeros(*lshape), _zeros(*pshape))
    assert str(err.value) == (
        "Dimension mismatch when attempting to compute loss - labels: "
        f"({lshape[0]}, {lshape[1]}) preds: ({pshape[0]}, {pshape[1]})"
    )


@pytest.mark.parametrize(
    "loss, lshape, pshape, message",
    [
        pytest.param(
            cv.CrossEntropyLoss,
            (2, 1),
            (3, 2),
            "Dimension mismatch in CrossEntropyLoss - labels rows: (2) preds rows: (3)",
            id="ce-rows",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            (2, 1),
            (3, 2),
            "Dimension mismatch in CrossEntropyLoss - labels rows: (2) logits rows: (3)",
            id="logits-rows",
        ),
        pytest.param(
            cv.CrossEntropyLoss,
            (2, 2),
            (3, 2),
            "Dimension mismatch in CrossEntropyLoss - labels rows: (2) preds rows: (3)",
            id="ce-rows-before-label-columns",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            (3, 2),
            (2, 2),
            "Dimension mismatch in CrossEntropyLoss - labels rows: (3) logits rows: (2)",
            id="logits-rows-before-label-columns",
        ),
        pytest.param(
            cv.CrossEntropyLoss,
            (2, 2),
            (2, 3),
            "CrossEntropyLoss expects labels shape (N, 1) with class indices",
            id="ce-two-label-columns",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            (2, 2),
            (2, 3),
            "CrossEntropyLoss expects labels shape (N, 1) with class indices",
            id="logits-two-label-columns",
        ),
        pytest.param(
            cv.CrossEntropyLoss,
            (0, 0),
            (0, 2),
            "CrossEntropyLoss expects labels shape (N, 1) with class indices",
            id="ce-no-rows-still-checks-label-columns",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            (0, 0),
            (0, 2),
            "CrossEntropyLoss expects labels shape (N, 1) with class indices",
            id="logits-no-rows-still-checks-label-columns",
        ),
        pytest.param(
            cv.CrossEntropyLoss,
            (2, 1),
            (2, 0),
            "CrossEntropyLoss class index out of range at row 0",
            id="ce-no-classes",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            (2, 1),
            (2, 0),
            "CrossEntropyLoss class index out of range at row 0",
            id="logits-no-classes",
        ),
    ],
)
def test_cross_entropy_shape_checks(loss, lshape, pshape, message):
    with pytest.raises(RuntimeError) as err:
        loss(_zeros(*lshape), _zeros(*pshape))
    assert str(err.value) == message


@pytest.mark.parametrize(
    "loss, lshape, pshape",
    [
        pytest.param(cv.MSELoss, (0, 0), (0, 0), id="mse-0x0"),
        pytest.param(cv.MAELoss, (0, 3), (0, 3), id="mae-no-rows"),
        pytest.param(cv.BCELoss, (2, 0), (2, 0), id="bce-no-columns"),
        pytest.param(cv.MSELoss, (3, 0), (3, 0), id="mse-no-columns"),
        pytest.param(cv.CrossEntropyLoss, (0, 1), (0, 3), id="ce-no-rows"),
        pytest.param(cv.CrossEntropyLossWithLogits, (0, 1), (0, 3), id="logits-no-rows"),
        pytest.param(cv.CrossEntropyLossWithLogits, (0, 1), (0, 0), id="logits-no-rows-no-classes"),
    ],
)
def test_empty_inputs_give_nan(loss, lshape, pshape):
    assert math.isnan(loss(_zeros(*lshape), _zeros(*pshape)).val)


# --- signatures, defaults and keywords -------------------------------------------------------------


@pytest.mark.parametrize(
    "loss, signature, docstring",
    [
        pytest.param(
            cv.MSELoss,
            "MSELoss(labels: _corvalith.Matrix, preds: _corvalith.Matrix) -> _corvalith.Var",
            "Compute the Mean Squared Error (MSE) Loss given a matrix of labels and a matrix of predictions.",
            id="mse",
        ),
        pytest.param(
            cv.MAELoss,
            "MAELoss(labels: _corvalith.Matrix, preds: _corvalith.Matrix) -> _corvalith.Var",
            "Compute the Mean Absolute Error (MAE) Loss given a matrix of labels and a matrix of predictions.",
            id="mae",
        ),
        pytest.param(
            cv.BCELoss,
            "BCELoss(labels: _corvalith.Matrix, preds: _corvalith.Matrix, "
            "eps: typing.SupportsFloat | typing.SupportsIndex = 1e-07) -> _corvalith.Var",
            "Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels and a matrix of predictions.",
            id="bce",
        ),
        pytest.param(
            cv.CrossEntropyLoss,
            "CrossEntropyLoss(labels: _corvalith.Matrix, preds: _corvalith.Matrix, "
            "eps: typing.SupportsFloat | typing.SupportsIndex = 1e-09) -> _corvalith.Var",
            "Compute the Cross Entropy Loss given a matrix of labels and a matrix of predictions.",
            id="ce",
        ),
        pytest.param(
            cv.CrossEntropyLossWithLogits,
            "CrossEntropyLossWithLogits(labels: _corvalith.Matrix, logits: _corvalith.Matrix, "
            "eps: typing.SupportsFloat | typing.SupportsIndex = 1e-09) -> _corvalith.Var",
            "Compute the Cross Entropy with Logits Loss given a matrix of labels and a matrix of logits.",
            id="logits",
        ),
    ],
)
def test_signature_and_docstring(loss, signature, docstring):
    assert loss.__doc__ == f"{signature}\n\n{docstring}\n"


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(
            lambda l, p: cv.BCELoss(l, p),
            ref_bce([[0.25, 1.0]], [[0.0, 1.0]], 1e-7),
            id="bce-default-eps",
        ),
        pytest.param(
            lambda l, p: cv.BCELoss(labels=l, preds=p, eps=1e-3),
            ref_bce([[0.25, 1.0]], [[0.0, 1.0]], 1e-3),
            id="bce-keywords",
        ),
        pytest.param(
            lambda l, p: cv.BCELoss(l, p, 1),
            ref_bce([[0.25, 1.0]], [[0.0, 1.0]], 1.0),
            id="bce-int-eps",
        ),
        pytest.param(
            lambda l, p: cv.MSELoss(preds=p, labels=l),
            ref_mse([[0.25, 1.0]], [[0.0, 1.0]]),
            id="mse-keywords-swapped",
        ),
        pytest.param(
            lambda l, p: cv.MAELoss(labels=l, preds=p),
            ref_mae([[0.25, 1.0]], [[0.0, 1.0]]),
            id="mae-keywords",
        ),
    ],
)
def test_elementwise_defaults_and_keywords(call, expected):
    result = call(matrix([[0.25, 1.0]]), matrix([[0.0, 1.0]]))
    assert bits(result.val, any_nan=True) == bits(expected, any_nan=True)


@pytest.mark.parametrize(
    "call, eps",
    [
        pytest.param(lambda l, p: cv.CrossEntropyLoss(l, p), 1e-9, id="default-eps"),
        pytest.param(
            lambda l, p: cv.CrossEntropyLoss(labels=l, preds=p, eps=0.5), 0.5, id="keywords"
        ),
        pytest.param(lambda l, p: cv.CrossEntropyLoss(l, p, 0), 0.0, id="int-eps"),
    ],
)
def test_cross_entropy_defaults_and_keywords(call, eps):
    labels, preds = [[1], [0]], [[0.0, 1.0], [0.25, 0.75]]
    result = call(matrix(labels), matrix(preds))
    assert bits(result.val, any_nan=True) == bits(ref_ce(labels, preds, eps), any_nan=True)


@pytest.mark.parametrize("eps", [1e-9, 0.5, 0, 1e9], ids=["default", "0.5", "int-0", "huge"])
def test_logits_loss_accepts_eps_and_ignores_it(eps):
    labels, logits = [[1], [0]], [[0.5, -1.25], [3.0, 2.0]]
    result = cv.CrossEntropyLossWithLogits(labels=matrix(labels), logits=matrix(logits), eps=eps)
    assert bits(result.val, any_nan=True) == bits(ref_ce_logits(labels, logits), any_nan=True)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: cv.MSELoss(matrix([[1]]), [[1.0]]), id="list-for-matrix"),
        pytest.param(lambda: cv.MAELoss(None, matrix([[1]])), id="none-for-matrix"),
        pytest.param(lambda: cv.BCELoss(matrix([[1]]), matrix([[1]]), eps="x"), id="text-eps"),
        pytest.param(
            lambda: cv.CrossEntropyLossWithLogits(matrix([[0]]), preds=matrix([[1]])),
            id="logits-named-preds",
        ),
    ],
)
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "other",
    [0.3, math.nan, math.inf, -math.inf, -2.0],
    ids=["plain", "nan", "inf", "minus-inf", "negative"],
)
def test_cross_entropy_value_ignores_the_other_columns_bit_for_bit(other):
    preds = matrix([[0.7, other, 0.1], [other, 0.8, other]])
    loss = cv.CrossEntropyLoss(matrix([[0], [1]]), preds)
    expected = ((0.0 - math.log(0.7 + 1e-9)) - math.log(0.8 + 1e-9)) / 2.0
    assert loss.val.hex() == expected.hex()
    backward_from(loss)
    g = grads(preds)
    assert (g[0][1], g[0][2], g[1][0], g[1][2]) == (0.0, 0.0, 0.0, 0.0)


def test_softmax_into_cross_entropy_sends_gradient_to_the_logits():
    # Through the softmax, d loss / d logit(i, j) = (softmax(i, j) - [j == label]) / rows.
    rows = [[1.0, 2.0, 0.5], [-1.0, 0.0, 3.0]]
    logits = matrix(rows)
    backward_from(cv.CrossEntropyLoss(matrix([[1], [2]]), logits.softmax()))
    for i, (row, label) in enumerate(zip(rows, [1, 2])):
        e = [math.exp(v - max(row)) for v in row]
        for j in range(3):
            expected = (e[j] / sum(e) - (j == label)) / 2
            assert logits[i, j].grad == pytest.approx(expected, abs=1e-8)
