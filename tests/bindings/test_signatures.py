"""Text signatures of every callable of the five modules: inspect.signature reads them, the
parser accepts exactly the parameters they name, and __doc__ keeps its own first line."""
import inspect
import itertools
import json

import numpy as np
import pytest

from kelvane import ber, dsss, resample, scorvel, spectral

MODULES = (spectral, ber, resample, dsss, scorvel)
CODE = np.random.default_rng(5).integers(0, 2, 31).astype(np.uint8)
TAPS = np.ones(19, np.float32)
SCENE = json.dumps({"segments": [{"type": "bpsk", "sps": 4, "snr": 10, "seed": 9, "num_samples": 64}]})
REF2 = np.ones((2, 4), np.complex64)
_files = itertools.count()

# type -> a small instance, given a scratch directory
MAKE = {
    "FFT": lambda d: spectral.FFT(8),
    "FFT2D": lambda d: spectral.FFT2D(2, 4),
    "Corr": lambda d: spectral.Corr(np.ones(8, np.complex64)),
    "Corr2D": lambda d: spectral.Corr2D(REF2),
    "CorrDetector": lambda d: spectral.CorrDetector(np.ones(8, np.complex64)),
    "CorrDetector2D": lambda d: spectral.CorrDetector2D(REF2),
    "PSD": lambda d: spectral.PSD(16),
    "BerMeter": lambda d: ber.BerMeter(),
    "FrameMeter": lambda d: ber.FrameMeter(),
    "Resampler": lambda d: resample.Resampler(0.75),
    "HalfbandDecimator": lambda d: resample.HalfbandDecimator(TAPS),
    "HalfbandDecimatorQ15": lambda d: resample.HalfbandDecimatorQ15(TAPS),
    "HalfbandDecimatorKn": lambda d: resample.HalfbandDecimatorKn(TAPS),
    "HalfbandDecimatorR2C": lambda d: resample.HalfbandDecimatorR2C(TAPS),
    "CIC": lambda d: resample.CIC(8),
    "RateConverter": lambda d: resample.RateConverter(0.37),
    "MatchedRateConverter": lambda d: resample.MatchedRateConverter(0.4, num_phases=32),
    "Farrow": lambda d: resample.Farrow(),
    "Acquisition": lambda d: dsss.Acquisition(CODE, spc=2),
    "BurstAcquisition": lambda d: dsss.BurstAcquisition(CODE, reps=4, spc=2),
    "DsssReceiver": lambda d: dsss.DsssReceiver(CODE),
    "AsyncDsssReceiver": lambda d: dsss.AsyncDsssReceiver(CODE),
    "Despreader": lambda d: dsss.Despreader(CODE),
    "BurstDespreader": lambda d: dsss.BurstDespreader(CODE, sf=31, sps=4),
    "PolynomialPhaseEstimator": lambda d: dsss.PolynomialPhaseEstimator(max_len=64),
    "BurstDemod": lambda d: dsss.BurstDemod(CODE[:8], spc=4, frame_syms=32),
    "BurstCapture": lambda d: dsss.BurstCapture(CODE, burst_len=512, reps=4, spc=2),
    "PersistentBurstCapture": lambda d: dsss.PersistentBurstCapture(d / ("h%d" % next(_files)), CODE, burst_len=512, reps=4,
                                                                    spc=2),
    "DsssBurstReceiver": lambda d: dsss.DsssBurstReceiver(CODE, CODE[:8], np.zeros(13, np.uint8), reps=4, spc=4,
                                                          frame_syms=32),
    "Plan": lambda d: scorvel.Plan(SCENE),
}


def public(mod):
    return [(n, getattr(mod, n)) for n in sorted(dir(mod)) if not n.startswith("_")]


# (id, module, type name or None, callable name)
CALLABLES = []
for _m in MODULES:
    _short = _m.__name__.rsplit(".", 1)[1]
    for _n, _o in public(_m):
        if isinstance(_o, type) and issubclass(_o, BaseException):
            continue  # an error type: raised, not called
        if isinstance(_o, type):
            CALLABLES.append((_short + "." + _n, _m, _n, None))
            CALLABLES += [("%s.%s.%s" % (_short, _n, a), _m, _n, a) for a, v in vars(_o).items()
                          if type(v).__name__ == "method_descriptor"]
        elif callable(_o):
            CALLABLES.append((_short + "." + _n, _m, None, _n))

# the texts a string parameter must be; every other parameter without a default gets 1,
# which every numeric and array conversion takes
TEXT = {"prefix", "overrides_json", "spec_json", "path"}
CALL_ERRORS = ("keyword argument", "required argument", "at most", "positional argument", "exactly", "takes no")


def target(mod, tname, name, tmp_path):
    if tname is None:
        return getattr(mod, name)
    if name is None:
        return getattr(mod, tname)
    return getattr(MAKE[tname](tmp_path), name)


def value(p, tmp_path):
    if p.default is not inspect.Parameter.empty:
        return p.default
    return str(tmp_path / "f.bin") if p.name in TEXT else 1


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("mod, tname, name", [c[1:] for c in CALLABLES], ids=[c[0] for c in CALLABLES])
def test_signature_names_what_the_parser_takes(mod, tname, name, tmp_path):
    f = target(mod, tname, name, tmp_path)
    sig = inspect.signature(f)
    P = inspect.Parameter
    params = [p for p in sig.parameters.values() if p.kind not in (P.VAR_POSITIONAL, P.VAR_KEYWORD)]
    assert all(p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD) for p in params)
    doc = f.__doc__
    assert doc is None or ("\n--\n" not in doc and "$" not in doc.split("\n")[0])
    pos = [value(p, tmp_path) for p in params if p.kind is P.POSITIONAL_ONLY]
    kw = {p.name: value(p, tmp_path) for p in params if p.kind is P.POSITIONAL_OR_KEYWORD}
    # every parameter as the signature passes it: whatever the call then makes of the values,
    # the parser took each name
    try:
        r = f(*pos, **kw)
    except Exception as e:
        assert not (isinstance(e, TypeError) and any(s in str(e) for s in CALL_ERRORS)), e
    else:
        if hasattr(r, "destroy"):
            r.destroy()
    has_var = any(p.kind is P.VAR_POSITIONAL for p in sig.parameters.values())
    if not has_var:
        # one positional more than the signature names is refused before any conversion
        g = target(mod, tname, name, tmp_path)
        with pytest.raises(TypeError, match="at most|exactly|takes no|positional argument"):
            g(*[1] * (len(params) + 1))
    only = [p.name for p in params if p.kind is P.POSITIONAL_ONLY]
    if only:
        g = target(mod, tname, name, tmp_path)
        with pytest.raises(TypeError, match="keyword"):
            g(**{n: 1 for n in only})


def test_every_callable_is_covered():
    assert len([c for c in CALLABLES if c[2] is None or c[3] is None]) >= 54
    assert {c[2] for c in CALLABLES if c[3] is None} == set(MAKE)


@pytest.mark.parametrize("mod", MODULES, ids=lambda m: m.__name__)
def test_first_doc_line_is_the_docstrings_own(mod):
    # the text signature only ever prefixes the docstring: a method's own first line is its
    # call form, which names the method
    for n, o in public(mod):
        for a, v in (vars(o).items() if isinstance(o, type) else [(n, o)]):
            if callable(v) and getattr(v, "__text_signature__", None) and v.__doc__:
                first = v.__doc__.split("\n")[0]
                assert first and not first.startswith("("), (n, a, first)
