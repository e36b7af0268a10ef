import os
import sys

import pytest

# The package from this tree unless an installed one is asked for (OSTREL_TEST_INSTALLED).
if not os.environ.get("OSTREL_TEST_INSTALLED"):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import ostrel  # noqa: E402
from machine import Machine  # noqa: E402


@pytest.fixture
def machine():
    """A fresh machine of the model, which must end clean: nothing left open, no call that the
    model does not implement."""
    m = Machine()
    try:
        yield m
    finally:
        ostrel.set_trace_listener(None)
        assert m.release(), "the machine did not end clean (see stderr)"
