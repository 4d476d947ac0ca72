"""Header roles: a header that declares exported functions is public; every other header is
internal and says so in its first line."""
import pytest

from support.kn_protos import ROOT, SOURCE_DIRS

MARK = "// Internal header:"
HEADERS = [p for d in SOURCE_DIRS for p in sorted((ROOT / d).glob("*.h"))]


@pytest.mark.parametrize("path", HEADERS, ids=[str(p.relative_to(ROOT)) for p in HEADERS])
def test_internal_headers_are_marked_and_public_ones_are_not(path):
    text = path.read_text()
    exported = "KN_API" in text.replace("#define KN_API", "")
    assert text.startswith(MARK) != exported
