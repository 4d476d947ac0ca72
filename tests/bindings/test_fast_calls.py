"""The streaming methods read their arguments off the call by position or by keyword; every
other form is decided by the tuple parser, with its messages."""
import itertools

import numpy as np
import pytest

from kelvane import ber, dsss, resample, spectral

C64 = np.complex64
CODE = np.random.default_rng(5).integers(0, 2, 31).astype(np.uint8)
_files = itertools.count()


def cx(n, seed=1):
    r = np.random.default_rng(seed)
    return (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(C64)


def truth_meter():
    m = ber.BerMeter(m=2)
    m.set_truth(np.ones(64, np.uint8))
    return m


# id -> (make(tmp_path), method, parameter names, tuple-parser format, argument values)
FAST = {
    "FFT.execute_cf32": (lambda d: spectral.FFT(8), "execute_cf32", ("x", "out"), "O|O",
                         (cx(8), np.zeros(8, C64))),
    "FFT2D.execute_inplace_cf64": (lambda d: spectral.FFT2D(2, 4), "execute_inplace_cf64", ("x", "out"), "O|O",
                                   (cx(8).astype(np.complex128), np.zeros(8, np.complex128))),
    "Corr.execute": (lambda d: spectral.Corr(cx(8, 2)), "execute", ("x", "out"), "O|O", (cx(8), np.zeros(8, C64))),
    "PSD.accumulate": (lambda d: spectral.PSD(8), "accumulate", ("x",), "O", (cx(16),)),
    "Resampler.execute": (lambda d: resample.Resampler(0.75), "execute", ("x", "out"), "O|O",
                          (cx(64), np.zeros(resample.Resampler(0.75).execute_max_out(), C64))),
    "Resampler.execute_ctrl": (lambda d: resample.Resampler(0.75), "execute_ctrl", ("x", "ctrl", "out"), "OO|O",
                               (cx(64), np.full(64, 1e-3),
                                np.zeros(resample.Resampler(0.75).execute_ctrl_max_out(), C64))),
    "RateConverter.execute": (lambda d: resample.RateConverter(0.37), "execute", ("x", "out"), "O|O",
                              (cx(64), None)),
    "RateConverter.execute_ctrl": (lambda d: resample.RateConverter(0.37), "execute_ctrl", ("x", "ctrl"), "Od",
                                   (cx(64), 1e-3)),
    "RateConverter.execute_ctrl_push": (lambda d: resample.RateConverter(0.37), "execute_ctrl_push",
                                        ("x", "ctrl", "out"), "Dd|O", (0.5 + 0.25j, 1e-3, None)),
    "MatchedRateConverter.execute": (lambda d: resample.MatchedRateConverter(0.4, num_phases=32), "execute",
                                     ("x", "out"), "O|O", (cx(64), None)),
    "CIC.decimate": (lambda d: resample.CIC(4), "decimate", ("x", "out"), "O|O", (cx(64), None)),
    "Farrow.delay": (lambda d: resample.Farrow(), "delay", ("x", "mu", "out"), "Od|O",
                     (cx(64), 0.25, np.zeros(64, C64))),
    "BerMeter.score": (lambda d: truth_meter(), "score", ("rx", "lo", "hi"), "O|KK", (np.ones(64, C64), 0, 64)),
    "Despreader.steps": (lambda d: dsss.Despreader(CODE), "steps", ("x", "out"), "O|O", (cx(512), None)),
    "Despreader.bits": (lambda d: dsss.Despreader(CODE), "bits", ("x", "out"), "O|O", (cx(512), None)),
    "DsssReceiver.steps": (lambda d: dsss.DsssReceiver(CODE), "steps", ("x", "out"), "O|O", (cx(512), None)),
    "AsyncDsssReceiver.steps": (lambda d: dsss.AsyncDsssReceiver(CODE), "steps", ("x", "out"), "O|O",
                                (cx(512), None)),
    "BurstDespreader.steps": (lambda d: dsss.BurstDespreader(CODE, sf=31, sps=4), "steps", ("x", "out"), "O|O",
                              (cx(512), None)),
    "BurstDespreader.bits": (lambda d: dsss.BurstDespreader(CODE, sf=31, sps=4), "bits", ("x", "out"), "O|O",
                             (cx(512), None)),
    "BurstDemod.demod": (lambda d: dsss.BurstDemod(CODE[:8], spc=4, frame_syms=32), "demod", ("x", "out"), "O|O",
                         (cx(2048), None)),
    "BurstCapture.push": (lambda d: dsss.BurstCapture(CODE, burst_len=512, reps=4, spc=2), "push", ("x", "out"),
                          "O|O", (cx(1024), None)),
    "PersistentBurstCapture.push": (lambda d: dsss.PersistentBurstCapture(d / ("h%d" % next(_files)), CODE,
                                                                          burst_len=512, reps=4, spc=2),
                                    "push", ("x", "out"), "O|O", (cx(1024), None)),
    "DsssBurstReceiver.push": (lambda d: dsss.DsssBurstReceiver(CODE, CODE[:8], np.zeros(13, np.uint8), reps=4,
                                                                spc=4, frame_syms=32),
                               "push", ("x", "out"), "O|O", (cx(1024), None)),
}


def result(r):
    return np.array(r, copy=True) if isinstance(r, np.ndarray) else r


def forms(names, vals):
    """Every split of the arguments into a positional head and a keyword tail, with the
    keywords in the given and in reversed order."""
    for k in range(len(vals) + 1):
        kw = list(zip(names[k:], vals[k:]))
        yield tuple(vals[:k]), dict(kw)
        yield tuple(vals[:k]), dict(reversed(kw))


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("name", sorted(FAST))
def test_every_form_gives_the_positional_result(name, tmp_path):
    make, meth, names, _, vals = FAST[name]
    req = FAST[name][3].split("|")[0]
    want = result(getattr(make(tmp_path), meth)(*vals))
    for args, kw in forms(names, vals):
        got = result(getattr(make(tmp_path), meth)(*args, **kw))
        if isinstance(want, np.ndarray):
            np.testing.assert_array_equal(got, want)
        else:
            assert got == want
    # optional trailing arguments left out entirely
    getattr(make(tmp_path), meth)(*vals[:len(req)])


@pytest.mark.parametrize("name", sorted(n for n, c in FAST.items() if "out" in c[2] and c[4][-1] is not None))
def test_out_by_keyword_is_written(name, tmp_path):
    make, meth, names, _, vals = FAST[name]
    i = names.index("out")
    out = np.zeros_like(vals[i])
    r = getattr(make(tmp_path), meth)(*vals[:i], out=out)
    assert r is None or r.base is out


def malformed(names, fmt, vals):
    """(args, kwargs, message of the tuple parser) of the forms the fast path leaves to it."""
    n, req = len(names), len(fmt.split("|")[0])
    v = vals[0]
    yield (), {}, "function missing required argument '%s' (pos 1)" % names[0]
    yield (v,) * (n + 1), {}, "function takes at most %d argument%s (%d given)" % (n, "s" if n > 1 else "", n + 1)
    if req < n:  # (with every parameter given, the count is what the parser refuses first)
        yield (v,), dict(zip(names[:req], (v,) + tuple(vals[1:req]))), ("argument for function given by name "
                                                                       "('%s') and position (1)" % names[0])
        yield tuple(vals[:req]), {"bogus": 1}, "'bogus' is an invalid keyword argument for this function"
    if req > 1:
        yield (v,), {}, "function missing required argument '%s' (pos 2)" % names[1]


@pytest.mark.parametrize("name", sorted(FAST))
def test_other_forms_keep_the_parser_messages(name, tmp_path):
    make, meth, names, fmt, vals = FAST[name]
    f = getattr(make(tmp_path), meth)
    for args, kw, msg in malformed(names, fmt, vals):
        with pytest.raises(TypeError) as e:
            f(*args, **kw)
        assert str(e.value) == msg, (args, kw)


# typed parameters: the value the parser refuses is refused with its message, by position and
# by keyword alike
TYPED = [
    ("Farrow.delay", 1, "a", "must be real number, not str"),
    ("RateConverter.execute_ctrl", 1, None, "must be real number, not NoneType"),
    ("RateConverter.execute_ctrl_push", 0, "a", "must be real number, not str"),
    ("RateConverter.execute_ctrl_push", 1, [1], "must be real number, not list"),
    ("BerMeter.score", 1, 1.5, "argument 2 must be int, not float"),
    ("BerMeter.score", 2, "3", "argument 3 must be int, not str"),
]


@pytest.mark.parametrize("name, i, bad, msg", TYPED)
def test_typed_values_refused_as_the_parser_does(name, i, bad, msg, tmp_path):
    make, meth, names, _, vals = FAST[name]
    f = getattr(make(tmp_path), meth)
    args = list(vals)
    args[i] = bad
    with pytest.raises(TypeError) as e:
        f(*args)
    assert str(e.value) == msg
    with pytest.raises(TypeError):
        f(**dict(zip(names, args)))


def test_unsigned_window_bounds_wrap_as_the_parser_does():
    # "K" takes any int modulo 2**64, by position or by keyword
    m = truth_meter()
    rx = np.ones(64, C64)
    assert m.score(rx, 0, 2**64 + 64) == m.score(rx, lo=0, hi=64) == m.score(rx, hi=2**64 + 64)


def test_keywords_built_at_run_time_are_matched_by_value():
    f = spectral.FFT(8)
    x, out = cx(8), np.zeros(8, C64)
    r = f.execute_cf32(**{"".join(["x"]): x, "".join(["o", "ut"]): out})
    assert r.base is out
    np.testing.assert_array_equal(r, f.execute_cf32(x))
