from __future__ import annotations
import _corvalith
import typing
__all__: list[str] = ['abs', 'cos', 'cot', 'csc', 'exp', 'log', 'sec', 'sin', 'tan']
@typing.overload
def abs(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the absolute value |x| of a variable.
    """
@typing.overload
def abs(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the absolute value |x| of each variable in a matrix.
    """
@typing.overload
def cos(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the cosine of a variable.
    """
@typing.overload
def cos(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the cosine of each variable in a matrix.
    """
@typing.overload
def cot(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the cotangent of a variable.
    """
@typing.overload
def cot(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the cotangent of each variable in a matrix.
    """
@typing.overload
def csc(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the cosecant of a variable.
    """
@typing.overload
def csc(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the cosecant of each variable in a matrix.
    """
@typing.overload
def exp(var: _corvalith.Var) -> _corvalith.Var:
    """
    Get the exponential value exp(var) of a variable.
    """
@typing.overload
def exp(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Get the exponential value exp(var) of each variable in a matrix.
    """
@typing.overload
def log(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the natural logarithm ln(x) of a variable.
    """
@typing.overload
def log(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the natural logarithm ln(x) of each variable in a matrix.
    """
@typing.overload
def sec(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the secant of a variable.
    """
@typing.overload
def sec(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the secant of each variable in a matrix.
    """
@typing.overload
def sin(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the sine of a variable.
    """
@typing.overload
def sin(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the sine of each variable in a matrix.
    """
@typing.overload
def tan(var: _corvalith.Var) -> _corvalith.Var:
    """
    Take the tangent of a variable.
    """
@typing.overload
def tan(matrix: _corvalith.Matrix) -> _corvalith.Matrix:
    """
    Take the tangent of each variable in a matrix.
    """
