"""Header roles: a header that declares exported functions is public; every other header is
internal and says so in its first line. A public header includes only public headers and
compiles on its own."""
import os
import re
import shutil
import subprocess

import pytest

from support.kn_protos import ROOT, SOURCE_DIRS

MARK = "// Internal header:"
HEADERS = [p for d in SOURCE_DIRS for p in sorted((ROOT / d).glob("*.h"))]


@pytest.mark.parametrize("path", HEADERS, ids=[str(p.relative_to(ROOT)) for p in HEADERS])
def test_internal_headers_are_marked_and_public_ones_are_not(path):
    text = path.read_text()
    exported = "KN_API" in text.replace("#define KN_API", "")
    assert text.startswith(MARK) != exported


PUBLIC = [p for p in HEADERS if not p.read_text().startswith(MARK)]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


@pytest.mark.parametrize("path", PUBLIC, ids=[str(p.relative_to(ROOT)) for p in PUBLIC])
def test_public_headers_include_only_public_headers(path):
    internal = [name for name in INCLUDE.findall(path.read_text())
                if (ROOT / name).is_file() and (ROOT / name).read_text().startswith(MARK)]
    assert not internal, f"{path.relative_to(ROOT)} includes internal headers: {internal}"


CXX = shutil.which(os.environ.get("CXX", "g++"))


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("path", PUBLIC, ids=[str(p.relative_to(ROOT)) for p in PUBLIC])
def test_public_headers_compile_on_their_own(path):
    """A caller includes one public header and nothing else before it."""
    flags = subprocess.run(["pkg-config", "--cflags", "fftw3", "libcjson"], capture_output=True, text=True).stdout.split()
    r = subprocess.run([CXX, "-std=c++20", "-fsyntax-only", "-I", str(ROOT), *flags, "-x", "c++", "-"],
                       input=f'#include "{path.relative_to(ROOT)}"\n', capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[:2000]
