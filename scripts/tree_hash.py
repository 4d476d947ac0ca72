"""Prints one hash of everything the build reads (the sources, the package and the build
files), so that set-up can tell whether the installed build is up to date."""
import hashlib
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
DIRS = ("common", "spectral", "ber", "resample", "kn_tlm", "sync", "dsss", "wfm", "kelvane")
FILES = ("CMakeLists.txt", "pyproject.toml", "README.md")


def main():
    h = hashlib.sha256()
    paths = [ROOT / f for f in FILES] + sorted(p for d in DIRS for p in (ROOT / d).rglob("*")
                                               if p.is_file() and "__pycache__" not in p.parts
                                               and p.suffix not in (".so", ".pyc"))
    for p in paths:
        if p.is_file():
            h.update(str(p.relative_to(ROOT)).encode() + b"\0")
            h.update(hashlib.sha256(p.read_bytes()).digest())
    print(h.hexdigest())


if __name__ == "__main__":
    main()
