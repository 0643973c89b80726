"""Why is my gradient zero? A side branch, drawn, explained and trained through.

An intermediate value h feeds the output and also a side result that the output
never uses (a value kept for logging, say). ``out.backward()`` waits at h for
that unused child and leaves x at 0.0; ``corvalith.backward(out)`` waits only for
the children the output uses. The script prints both, prints
``corvalith.explain(out)`` and draws the graph (SVG when the graphviz package
and Graphviz's dot are installed; the DOT text otherwise).

    python examples/zero_gradient.py [--out DIR]
"""

import argparse
import os
import warnings

import corvalith as cv


def side_branch() -> tuple[cv.Var, cv.Var, cv.Var, cv.Var]:
    x = cv.Var(2.0)
    h = x * 2.0
    out = h * 3.0
    side = h * 5.0  # kept for logging, never part of out
    return x, h, out, side


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__ and __doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join("build", "examples"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    x, h, out, side = side_branch()
    print(cv.explain(out, names={"x": x, "h": h, "side": side}))
    path = os.path.join(args.out, "zero_gradient.svg")
    with warnings.catch_warnings(record=True) as hints:
        warnings.simplefilter("always")
        dot = cv.draw(out, path, names={"x": x, "h": h})
    if hints:
        print(f"\n{hints[0].message}\nDOT text of the drawing:\n{dot}")
    else:
        print(f"\nDrawing written to {path}")

    out.grad = 1.0
    out.backward()
    print(f"\nout.backward():        x.grad = {x.grad}")

    x, h, out, side = side_branch()
    cv.backward(out)
    print(f"corvalith.backward(out): x.grad = {x.grad}   (d out / d x = 2 * 3)")


if __name__ == "__main__":
    main()
