"""The shipped type stubs: each parses and names exactly the public names of its module and of
each of its types, with the parameters each callable takes."""
import ast
import importlib
import inspect
import pathlib
import types

import pytest

import kelvane

MODULES = ["spectral", "ber", "resample", "dsss", "scorvel", "telemetry"]
HERE = pathlib.Path(kelvane.__file__).parent


def stub(name):
    return ast.parse((HERE / (name + ".pyi")).read_text(), filename=name + ".pyi")


def public_of_module(mod):
    names = getattr(mod, "__all__", None)
    if names is None:
        names = [n for n, v in vars(mod).items() if not n.startswith("_") and not isinstance(v, types.ModuleType)]
    return set(names)


def public_of_type(t):
    return {n for n in vars(t) if not n.startswith("_")}


def defined(body):
    """name -> node of the public definitions of a module or class body."""
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out.setdefault(node.name, node)
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
    return {n: v for n, v in out.items() if not n.startswith("_")}


def param_names(fn):
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]
    return names[1:] if names[:1] == ["self"] else names


def runtime_param_names(f):
    ps = inspect.signature(f).parameters.values()
    return [p.name for p in ps if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) and p.name != "self"]


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_the_module_surface(name):
    mod = importlib.import_module("kelvane." + name)
    tree = stub(name)
    top = defined(tree.body)
    assert set(top) == public_of_module(mod)
    for n, node in top.items():
        obj = getattr(mod, n)
        if isinstance(node, ast.ClassDef):
            members = defined(node.body)
            assert set(members) == public_of_type(obj), n
            dunders = {m.name for m in node.body if isinstance(m, ast.FunctionDef) and m.name.startswith("__")}
            assert all(hasattr(obj, d) for d in dunders), n
            init = [m for m in node.body if isinstance(m, ast.FunctionDef) and m.name == "__init__"]
            callables = [(obj, init[0])] if init and getattr(obj, "__text_signature__", None) else []
            callables += [(getattr(obj, m), v) for m, v in members.items()
                          if isinstance(v, ast.FunctionDef) and not v.decorator_list]
        elif isinstance(node, ast.FunctionDef):
            callables = [(obj, node)]
        else:
            callables = []
        for f, fn in callables:
            assert param_names(fn) == runtime_param_names(f), (n, fn.name)


def test_stubs_ship_beside_the_marker():
    assert (HERE / "py.typed").exists()
    assert sorted(p.stem for p in HERE.glob("*.pyi")) == sorted(MODULES)
