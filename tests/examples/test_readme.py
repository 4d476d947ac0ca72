"""The README's quick-start examples run as they stand and print what they claim."""
import contextlib
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SECTION = README.read_text().split("## Quick start", 1)[1].split("\n## ", 1)[0]
BLOCKS = re.findall(r"```python\n(.*?)```", SECTION, flags=re.S)
EXPECT = ["peak at 125000 Hz", "29999 108844", "aligned: 1", "CRC ok: True payload ok: True"]


def test_the_section_holds_its_examples():
    assert len(BLOCKS) == len(EXPECT)


@pytest.mark.parametrize("code,expect", list(zip(BLOCKS, EXPECT)), ids=[f"example{i}" for i in range(len(BLOCKS))])
def test_quick_start_example_runs(code, expect):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {"__name__": "readme"})
    assert expect in out.getvalue()
