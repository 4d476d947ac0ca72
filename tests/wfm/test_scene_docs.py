"""The scene examples in docs/scenes.md build plans and draw what they describe."""
import json
import pathlib
import re

import numpy as np
import pytest

from kelvane import scorvel

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "scenes.md"
EXAMPLES = re.findall(r"```json\n(.*?)```", DOC.read_text(), flags=re.S)
TAP_CHECK = [b for b in re.findall(r"```python\n(.*?)```", DOC.read_text(), flags=re.S) if "taps_a" in b]


def test_the_document_has_its_examples():
    assert len(EXAMPLES) >= 4


@pytest.mark.parametrize("text", EXAMPLES, ids=[f"example{i}" for i in range(len(EXAMPLES))])
def test_each_example_builds_a_plan_and_draws(text):
    scene = json.loads(text)
    with scorvel.Plan(text) as plan:
        x = plan.render("{}")
        assert 0 < len(x) <= plan.length()
        assert np.isfinite(x).all() and np.abs(x).max() > 0
        on = sum(s["num_samples"] * s.get("repeats", 1) for s in scene["segments"])
        assert len(x) >= on


def test_the_tap_check_finds_the_correlation_values_it_states(capsys):
    """The documented tap rule, run as a user would: the preferred pair gives a Gold code and
    the shifted textbook mask an m-sequence."""
    assert len(TAP_CHECK) == 1
    exec(compile(TAP_CHECK[0], str(DOC), "exec"), {})
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["off-peak autocorrelation: [-17, -1, 15]", "cross-correlation: [-17, -1, 15]",
                     "m-sequence off-peak: [-1]"]
