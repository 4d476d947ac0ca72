"""Module scorvel: start-up and the Python surface of the plan."""
import importlib


def test_module_loads_with_every_library_symbol_resolved():
    # The extension is opened with immediate binding, so a library object missing from the
    # module's link line fails here rather than at the first call that needs it.
    mod = importlib.import_module("kelvane.scorvel")
    assert mod.__name__ == "kelvane.scorvel"
    assert mod.__doc__ is None
