import os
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


# Under the sanitizers (scripts/sanitize.sh sets KN_SANITIZED) a child process inherits the
# runtime, whose shadow memory does not fit an address-space limit: tests marked
# address_limit run their children under RLIMIT_AS and are skipped there.
def pytest_configure(config):
    config.addinivalue_line("markers", "address_limit: runs a child process under RLIMIT_AS")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("KN_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="RLIMIT_AS leaves no room for the sanitizer's shadow memory")
    for item in items:
        if "address_limit" in item.keywords:
            item.add_marker(skip)
