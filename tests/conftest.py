import pathlib
import sys

import pytest

# The shared builders, oracles and ctypes mirrors live in the `support` package beside this
# file; every test folder imports them as `from support.<module> import ...`.
_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from kelvane.telemetry import Telemetry


@pytest.fixture
def tlm():
    """Factory of telemetry contexts, destroyed after the test."""
    made = []

    def build(capacity=4096):
        t = Telemetry(capacity)
        made.append(t)
        return t

    yield build
    for t in made:
        t.destroy()
