"""The exported prototypes as the headers declare them, and a check of a ctypes signature
against them (every signature the tests type by hand goes through `check`)."""
import ctypes as C
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_DIRS = ("common", "spectral", "ber", "resample", "kn_tlm", "sync", "dsss", "wfm")

# Fixed-width and plain C scalar types: (kind, bytes, signed).
_SCALARS = {
    "void": ("void", 0, False), "bool": ("int", 1, False), "char": ("int", 1, True),
    "int8_t": ("int", 1, True), "uint8_t": ("int", 1, False),
    "int16_t": ("int", 2, True), "uint16_t": ("int", 2, False),
    "int": ("int", 4, True), "int32_t": ("int", 4, True), "unsigned": ("int", 4, False),
    "uint32_t": ("int", 4, False), "int64_t": ("int", 8, True), "uint64_t": ("int", 8, False),
    "size_t": ("int", 8, False), "float": ("float", 4, True), "double": ("float", 8, True),
}
_QUALIFIERS = {"const", "volatile", "struct", "enum", "restrict", "__restrict", "inline", "static"}


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def _split_args(args):
    out, depth, cur = [], 0, ""
    for ch in args:
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        cur += ch
    if cur.strip():
        out.append(cur)
    return [a.strip() for a in out]


class Prototypes:
    """name -> (return class, [argument classes]) for every KN_API declaration."""

    def __init__(self, root=ROOT):
        headers = [p for d in SOURCE_DIRS for p in sorted((root / d).glob("*.h"))]
        texts = [_strip_comments(p.read_text()) for p in headers]
        self.pointer_typedefs = set()
        self.enums = set()
        for t in texts:
            self.pointer_typedefs |= set(re.findall(r"typedef\s[^;{}()]*\*\s*(\w+)\s*;", t))
            self.pointer_typedefs |= set(re.findall(r"typedef\s[^;{}()]*\(\s*\*\s*(\w+)\s*\)", t))
            self.enums |= set(re.findall(r"typedef\s+enum\b[^;]*?\}\s*(\w+)\s*;", t, flags=re.S))
            self.enums |= set(re.findall(r"\benum\s+(\w+)\s*(?::\s*\w+)?\s*\{", t))
        self.table = {}
        decl = re.compile(r"\bKN_API\s+([^;{}()]*?)\b(\w+)\s*\(([^;{]*?)\)\s*(?:;|\{|noexcept)", re.S)
        for t in texts:
            for ret, name, args in decl.findall(t):
                argv = [] if args.strip() in ("", "void") else _split_args(args)
                self.table[name] = (self.c_class(ret), [self.c_class(a, named=True) for a in argv])
        # The C library's own functions that tests reach through a module (strings the
        # library returns are released with the C library's free).
        self.table.setdefault("free", (("void",), [("ptr",)]))

    def c_class(self, decl, named=False):
        """Class of one C type: ('ptr',), ('int', size, signed), ('float', size), ('void',) or
        ('struct', name) for a record passed by value."""
        decl = re.sub(r"\[[^\]]*\]", "*", decl.strip())
        if "(" in decl:  # function pointer
            return ("ptr",)
        if "*" in decl:
            return ("ptr",)
        words = [w for w in re.findall(r"\w+", decl) if w not in _QUALIFIERS and w != "KN_API"]
        if named and len(words) > 1 and not (words[0] == "unsigned" and len(words) == 2 and words[1] in ("int", "char")):
            words = words[:-1]  # drop the parameter name
        if words == ["unsigned", "char"]:
            words = ["uint8_t"]
        elif words in (["unsigned", "int"], ["unsigned"]):
            words = ["uint32_t"]
        base = words[-1] if words else "void"
        if base in self.pointer_typedefs:
            return ("ptr",)
        if base in self.enums:
            return ("int", 4, True)
        if base in _SCALARS:
            kind, size, signed = _SCALARS[base]
            if kind == "void":
                return ("void",)
            return (kind, size) if kind == "float" else (kind, size, signed)
        return ("struct", base)


def ctypes_class(t):
    """Class of one ctypes type, in the terms of `Prototypes.c_class`."""
    if t is None:
        return ("void",)
    if t is C.py_object or (isinstance(t, type) and issubclass(t, (C.c_void_p, C.c_char_p, C.c_wchar_p))):
        return ("ptr",)
    if isinstance(t, type) and issubclass(t, (C._Pointer, C._CFuncPtr)):
        return ("ptr",)
    if isinstance(t, type) and issubclass(t, (C.Structure, C.Union)):
        return ("struct", t.__name__)
    if isinstance(t, type) and issubclass(t, C.Array):
        return ("ptr",)
    code = getattr(t, "_type_", None)
    if code in ("f", "d"):
        return ("float", C.sizeof(t))
    if code == "?":
        return ("int", 1, False)
    if isinstance(code, str):
        return ("int", C.sizeof(t), code.islower() or code == "c")
    raise TypeError(f"no class for ctypes type {t!r}")


_protos = None


def prototypes():
    global _protos
    if _protos is None:
        _protos = Prototypes()
    return _protos


def mismatch(name, restype, argtypes, protos=None):
    """None when the signature matches the declaration of `name`, else the reason."""
    protos = protos or prototypes()
    if name not in protos.table:
        return f"{name}: no exported prototype in the headers"
    want_ret, want_args = protos.table[name]
    got_ret = ctypes_class(restype)
    got_args = [ctypes_class(a) for a in argtypes]
    if len(got_args) != len(want_args):
        return f"{name}: {len(got_args)} arguments typed, the prototype has {len(want_args)}"
    if not _same(got_ret, want_ret):
        return f"{name}: returns {got_ret}, the prototype returns {want_ret}"
    for i, (g, w) in enumerate(zip(got_args, want_args)):
        if not _same(g, w):
            return f"{name}: argument {i} typed {g}, the prototype has {w}"
    return None


def _same(got, want):
    if got[0] == "struct" and want[0] == "struct":
        return True  # records by value: their layouts are checked by the tests that use them
    return got == want


def check(name, restype, argtypes):
    why = mismatch(name, restype, argtypes)
    if why:
        raise AssertionError("ctypes signature does not match the header: " + why)
