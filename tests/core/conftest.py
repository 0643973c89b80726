"""The native module's tests see it as it is on its own."""

import copyreg

import pytest


@pytest.fixture(autouse=True)
def native_module_alone():
    """Importing the corvalith package (the package tests do, in the same run) registers copy and
    pickle reducers for the native classes in copyreg; they are set aside while a test of the
    native module runs, and put back afterwards."""
    table = copyreg.dispatch_table
    registered = {cls: table.pop(cls) for cls in list(table) if cls.__module__ == "_corvalith"}
    yield
    table.update(registered)
