"""Every exported declaration (each `KN_API` line of the headers) is documented where it is
declared: a `//` comment sits directly above it, or above the run of declarations it belongs
to (a run ends at a blank line or at any other code). The prototypes of `support.kn_protos`
say which functions the headers export, so a function the signature checks know is one this
file looks for too."""
import re

import pytest

from support import kn_protos

HEADERS = [p for d in kn_protos.SOURCE_DIRS for p in sorted((kn_protos.ROOT / d).glob("*.h"))]

_NAME = (re.compile(r"\b(\w+)\s*\("), re.compile(r"(\w+)\s*(?:\[[^\]]*\])?\s*(?:=[^;]*)?;"))


def _code(line):
    return re.sub(r"//.*", "", line).rstrip()


def declarations(text):
    """(line number, name, documented) of every KN_API declaration of a header's text."""
    lines = text.split("\n")
    out, documented, i = [], False, 0
    while i < len(lines):
        s = lines[i].strip()
        if s.startswith(("//", "/*", "*")):
            documented = True
        elif s.startswith("KN_API"):
            first, decl = i, _code(s)
            while not _code(lines[i]).endswith((";", "{", "}")) and i + 1 < len(lines):
                i += 1
                decl += " " + _code(lines[i]).strip()
            m = _NAME[0].search(decl) or _NAME[1].search(decl)
            out.append((first + 1, m.group(1) if m else decl, documented))
        else:
            documented = False
        i += 1
    return out


@pytest.mark.parametrize("header", HEADERS, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_every_exported_declaration_has_a_comment(header):
    missing = [f"{header.parent.name}/{header.name}:{line} {name}"
               for line, name, ok in declarations(header.read_text()) if not ok]
    assert not missing, "exported declarations without a comment: " + ", ".join(missing)


def test_the_scan_sees_every_exported_prototype():
    seen = {name for h in HEADERS for _, name, _ in declarations(h.read_text())}
    unseen = sorted(set(kn_protos.prototypes().table) - {"free"} - seen)
    assert not unseen


@pytest.mark.parametrize("text,undocumented", [
    ("// Does a.\nKN_API int a(void);\n", []),
    ("KN_API int a(void);\n", ["a"]),
    ("// Both.\nKN_API int a(void);\nKN_API int b(int x,\n             int y);\nKN_API int c(void);\n", []),
    ("// Only a.\nKN_API int a(void);\n\nKN_API int b(void);\n", ["b"]),
    ("// Not b.\nstruct s;\nKN_API int b(void);\n", ["b"]),
    ("KN_API int a(void);  // trailing remarks do not count\n", ["a"]),
    ("KN_API const char *const NAMES[4];  // a table\n// The mask.\nKN_API const unsigned MASK;\n", ["NAMES"]),
    ("// Tables.\nKN_API const int A[2];  // first\nKN_API const int B[2];  // second\n\nKN_API int c(void);\n", ["c"]),
    ("/* Block\n * comment. */\nKN_API int a(void);\n", []),
])
def test_the_rule(text, undocumented):
    assert [name for _, name, ok in declarations(text) if not ok] == undocumented
