import pytest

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
