"""Limits of the acquisition engine's sizing seen through every type built on it: the widest
Doppler uncertainty the sample rate can tell apart, and the per-cell false-alarm split at tiny
pfa."""
import math
import warnings

import pytest

from kelvane import dsss

from support.acq_oracle import m_sequence_127

MSEQ = m_sequence_127()
CHIP_RATE, SPC = 1.27e5, 2
# Windows one native span (chip_rate / 127 Hz) wide on a grid of fs / 254: at most 253 of them.
SPAN = 0.5 * CHIP_RATE / len(MSEQ)
LIMIT = SPAN * 253


def make(kind, unc, path):
    common = dict(spc=SPC, chip_rate=CHIP_RATE, doppler_uncertainty=unc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if kind == "Acquisition":
            return dsss.Acquisition(MSEQ, cn0_dbhz=60.0, **common)
        if kind == "BurstAcquisition":
            return dsss.BurstAcquisition(MSEQ, reps=2, **common)
        if kind == "DsssReceiver":
            return dsss.DsssReceiver(MSEQ, symbol_rate=500.0, **common)
        if kind == "AsyncDsssReceiver":
            return dsss.AsyncDsssReceiver(MSEQ, symbol_rate=500.0, **common)
        if kind == "BurstCapture":
            return dsss.BurstCapture(MSEQ, burst_len=4096, reps=2, **common)
        if kind == "PersistentBurstCapture":
            return dsss.PersistentBurstCapture(str(path / "hist"), MSEQ, burst_len=4096, reps=2, **common)
        return dsss.DsssBurstReceiver(MSEQ, MSEQ[:31], [1, 0, 1, 1], reps=2, frame_syms=8, **common)


KINDS = ["Acquisition", "BurstAcquisition", "DsssReceiver", "AsyncDsssReceiver", "BurstCapture",
         "PersistentBurstCapture", "DsssBurstReceiver"]


@pytest.mark.parametrize("unc", [2.0 ** 31, LIMIT * (1 + 1e-6)])
@pytest.mark.parametrize("kind", KINDS)
def test_doppler_uncertainty_beyond_the_sample_rate_is_refused(kind, unc, tmp_path):
    with pytest.raises(ValueError, match=rf"doppler_uncertainty .* exceeds {LIMIT:.10g} Hz.* 254000 samples/s"):
        make(kind, unc, tmp_path)


@pytest.mark.parametrize("kind", ["Acquisition", "BurstAcquisition"])
def test_doppler_uncertainty_at_the_limit_tiles_every_distinct_window(kind, tmp_path):
    e = make(kind, LIMIT, tmp_path)
    assert e.doppler_bins == 253
    e.destroy()


# At 1e-300 the burst gate is so high that the search is under-powered, which it says.
@pytest.mark.filterwarnings("ignore:BurstAcquisition is under-powered")
@pytest.mark.parametrize("pfa", [1e-16, 1e-30, 1e-300])
@pytest.mark.parametrize("kind", ["Acquisition", "BurstAcquisition"])
def test_tiny_pfa_keeps_a_finite_gate(kind, pfa):
    """The per-cell share of pfa must not round to 0 (an infinite gate never detects)."""
    args = dict(spc=SPC, chip_rate=CHIP_RATE, cn0_dbhz=75.0, pfa=pfa)
    e = dsss.Acquisition(MSEQ, **args) if kind == "Acquisition" else dsss.BurstAcquisition(MSEQ, reps=2, **args)
    cells = e.code_bins * e.doppler_bins  # rows searched: the coherent depth (no tiling)
    assert e.pfa_cell == pytest.approx(pfa / cells, rel=1e-9)
    plain = math.sqrt(-2 * math.log(pfa / cells))
    if kind == "Acquisition":
        assert e.eta == pytest.approx(plain, rel=1e-6)
    else:
        # the burst gate allows for its short reference (whose spread gives the statistic a
        # polynomial tail: 1e-300 takes a gate of about 8 plain ones), and stays finite
        assert plain < e.eta < 10 * plain
        if pfa == 1e-300:
            return
    assert e.n_noncoh < 256 and not e.underpowered
