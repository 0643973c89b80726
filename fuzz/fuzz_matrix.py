"""Fuzz target: Matrix construction, row and element reads and writes.

Each input is a script of operations decoded from the bytes: a constructor with arbitrary
dimensions, then reads and writes with arbitrary keys and values on a small matrix. A plain
Python model of the matrix predicts every result and every error (type and message); the target
checks the extension against it after each step. A crash, an out-of-memory kill, an exception the
model does not predict or a value that differs is a finding.

    .venv/bin/python fuzz/fuzz_matrix.py -max_total_time=60 build/fuzz/matrix fuzz/corpus/matrix
"""

import os
import sys

import atheris

with atheris.instrument_imports():
    import _corvalith as cv

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# Sizes above PHYSICAL // 72 elements must be refused: an element costs at least a slot and a
# node (8 + 64 bytes). The library draws its line lower, at that cost plus the allocator's; the
# sizes in between are refused or slow, and skipped like the other large ones.
REFUSED_ABOVE = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 72
BUILD_LIMIT = 200_000  # feasible sizes above this are skipped: they are slow, not wrong
CAST = "Unable to cast Python instance of type "

INTERESTING_INTS = [
    0,
    1,
    -1,
    2,
    -2,
    3,
    5,
    7,
    INT32_MAX,
    INT32_MIN,
    INT32_MAX + 1,
    INT32_MIN - 1,
    2**63,
    -(2**64),
    46341,
    65536,
    100_000,
    1 << 30,
]


def fits(v):
    return isinstance(v, int) and INT32_MIN <= v <= INT32_MAX


class Expect(Exception):
    """The error the model predicts: an exception type and, where fixed, its message start."""

    def __init__(self, kind, message=None):
        super().__init__(kind, message)
        self.kind, self.message = kind, message


def check_raises(expect, action):
    try:
        action()
    except Exception as e:  # noqa: BLE001 - compared with the prediction below
        if not isinstance(e, expect.kind) or (
            expect.message is not None and not str(e).startswith(expect.message)
        ):
            raise AssertionError(
                f"raised {e!r}, expected {expect.kind.__name__} {expect.message!r}"
            ) from e
    else:
        raise AssertionError(f"no error, expected {expect.kind.__name__} {expect.message!r}")


@atheris.instrument_func
def construct(rows, cols):
    """The predicted outcome of Matrix(rows, cols): an Expect, 'skip' or 'ok'."""
    if not (fits(rows) and fits(cols)):
        return Expect(TypeError)
    if rows < 0 or (rows > 0 and cols < 0):
        return Expect(ValueError, "vector")
    n = rows * cols if rows > 0 else 0
    if n > REFUSED_ABOVE:
        return Expect(MemoryError, "Matrix of ")
    return "ok" if n <= BUILD_LIMIT else "skip"


class Model:
    def __init__(self, rows, cols, flag):
        self.rows, self.cols = rows, cols
        self.vals = [[0.0] * cols for _ in range(max(rows, 0))] if cols >= 0 else []
        self.flag = flag

    def wrap_row(self, i):
        k = i + self.rows if i < 0 else i
        if not 0 <= k < self.rows:
            raise Expect(IndexError, f"Matrix row index {i} out of range")
        return k

    def element(self, key):
        if len(key) != 2:
            raise Expect(RuntimeError, "Use M[i, j]")
        for part in key:
            if not fits(part):
                raise Expect(RuntimeError, CAST)
        i, j = key
        r = i + self.rows if i < 0 else i
        c = j + self.cols if j < 0 else j
        if not (0 <= r < self.rows and 0 <= c < self.cols):
            raise Expect(IndexError, f"Matrix indices {i} and {j} out of range")
        return r, c


def number(item):
    """The double a row item becomes, or None when it does not convert."""
    if isinstance(item, cv.Var):
        return item.val
    if isinstance(item, (int, float)):
        try:
            return float(item)
        except OverflowError:
            return None
    return None


class Decoder:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def more(self):
        return self.fdp.remaining_bytes() > 0

    def int_(self):
        pick = self.fdp.ConsumeIntInRange(0, 3)
        if pick == 0:
            return self.fdp.PickValueInList(INTERESTING_INTS)
        if pick == 1:
            return self.fdp.ConsumeIntInRange(-8, 8)
        return self.fdp.ConsumeInt(self.fdp.ConsumeIntInRange(1, 9))

    def value(self):
        pick = self.fdp.ConsumeIntInRange(0, 6)
        if pick <= 2:
            return self.fdp.ConsumeRegularFloat() if pick else self.fdp.ConsumeFloat()
        if pick == 3:
            return self.int_()
        if pick == 4:
            return cv.Var(self.fdp.ConsumeRegularFloat(), self.fdp.ConsumeBool())
        return self.fdp.PickValueInList(["x", None, [1.0], 2**1100, (1,)])

    def key(self):
        pick = self.fdp.ConsumeIntInRange(0, 5)
        if pick <= 1:
            return self.int_()
        if pick <= 4:
            n = 2 if pick < 4 else self.fdp.ConsumeIntInRange(0, 3)
            return tuple(
                self.int_() if self.fdp.ConsumeIntInRange(0, 7) else self.value() for _ in range(n)
            )
        return self.fdp.PickValueInList([1.5, "0", None, [0, 0], slice(0, 1)])


def same(a, b):
    return a == b or (a != a and b != b)


def compare(m, model):
    assert (m.rows, m.cols) == (model.rows, model.cols)
    for i in range(max(model.rows, 0)):
        for j in range(max(model.cols, 0)):
            assert same(m[i, j].val, model.vals[i][j]), (i, j)


@atheris.instrument_func
def step(d, m, model):
    op = d.fdp.ConsumeIntInRange(0, 3)
    key = d.key()
    if op == 0:  # read
        if isinstance(key, int):
            if not fits(key):
                return check_raises(Expect(TypeError), lambda: m[key])
            try:
                r = model.wrap_row(key)
            except Expect as e:
                return check_raises(e, lambda: m[key])
            row = m[key]
            got = [row[0, j].val for j in range(row.cols)]
            assert all(map(same, got, model.vals[r])) and len(got) == model.cols
        elif isinstance(key, tuple):
            try:
                r, c = model.element(key)
            except Expect as e:
                return check_raises(e, lambda: m[key])
            assert same(m[key].val, model.vals[r][c])
        else:
            check_raises(Expect(TypeError), lambda: m[key])
    elif op == 1 and isinstance(key, int):  # row write
        value = [d.value() for _ in range(d.fdp.ConsumeIntInRange(0, 6))]
        if not fits(key):
            return check_raises(Expect(TypeError), lambda: m.__setitem__(key, value))
        try:
            r = model.wrap_row(key)
            if len(value) != model.cols:
                raise Expect(
                    RuntimeError, f"Row size mismatch: {len(value)} is not equal to {model.cols}"
                )
        except Expect as e:
            return check_raises(e, lambda: m.__setitem__(key, value))
        for j, item in enumerate(value):
            x = number(item)
            if x is None:
                check_raises(Expect(RuntimeError, CAST), lambda: m.__setitem__(key, value))
                return
            model.vals[r][j] = x
        m[key] = value
    else:  # element write, or a write with a key of the wrong kind
        value = d.value()
        if not isinstance(key, tuple):
            accepted = isinstance(key, int) and fits(key) and isinstance(value, (list, tuple, str))
            if not accepted:
                return check_raises(Expect(TypeError), lambda: m.__setitem__(key, value))
            return
        x = number(value)
        if x is None:  # no overload takes the value, whatever the key holds
            return check_raises(Expect(TypeError), lambda: m.__setitem__(key, value))
        try:
            r, c = model.element(key)
        except Expect as e:
            return check_raises(e, lambda: m.__setitem__(key, value))
        m[key] = value
        model.vals[r][c] = x


def TestOneInput(data):
    d = Decoder(data)
    rows, cols, flag = d.int_(), d.int_(), d.fdp.ConsumeBool()
    outcome = construct(rows, cols)
    if isinstance(outcome, Expect):
        check_raises(outcome, lambda: cv.Matrix(rows, cols, flag))
        rows, cols = rows % 4 if fits(rows) else 2, cols % 4 if fits(cols) else 3
    elif outcome == "skip":
        rows, cols = 2, 3
    elif max(rows, cols) > 64:  # built, then the operations go to a small matrix
        m = cv.Matrix(rows, cols, flag)
        assert (m.rows, m.cols) == (rows, cols)
        rows, cols = rows % 5, cols % 5
    m = cv.Matrix(rows, cols, flag)
    model = Model(rows, cols, flag)
    for _ in range(16):
        if not d.more():
            break
        step(d, m, model)
        compare(m, model)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
