"""Both continuous receivers on links like those of the random twin sweep: fed the same stream in
other blocks they give the same symbols and end with the same blob, and a twin restored from a
blob taken while searching, refining, giving out the held symbols or tracking goes on bit for bit
to that blob, also one restored between the hit and the refine's first period."""
import math

import numpy as np
import pytest

from kelvane import dsss
from support.acq_oracle import lfsr
from support.dsss_link import gold31, link

# (M, samples per chip, code periods per symbol, code): links on which the final blobs of two
# block splits differed, in what the splits had left behind past the pending samples of the code
# period and past the hit in the search's ring.
LINKS = [
    pytest.param(2, 7, 20, "gold31", id="bpsk-7spc-20pps"),
    pytest.param(8, 5, 15, "gold31", id="8psk-5spc-15pps"),
    pytest.param(4, 3, 1, "mseq63", id="qpsk-3spc-1pps"),
]
CODES = {"gold31": lambda: gold31(), "mseq63": lambda: lfsr([6, 1], 6, 63)}


def make(kind, lk):
    return getattr(dsss, kind)(lk.code, chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=lk.spc, m=lk.m,
                               cn0_dbhz=lk.cn0 - 2, doppler_uncertainty=3000.0)


def blocks(rng, n, top):
    """Random block ends over n samples, blocks of 1 to top samples."""
    ends = np.cumsum(rng.integers(1, top + 1, n // 2 + 1))
    return [int(e) for e in ends[ends < n]] + [n]


def run(r, x, ends, at=0, keep=()):
    """Symbols of x[at:] fed in blocks ending at `ends`; blobs after the blocks listed in keep."""
    ys, blobs, start = [], {}, at
    for i, e in enumerate(ends):
        ys.append(np.array(r.steps(x[start:e]), copy=True))
        start = e
        if i in keep:
            blobs[i] = r.get_state()
    return ys, blobs


def where(kind, r):
    return (r.tracking, r.refining) if kind == "AsyncDsssReceiver" else (r.tracking,)


@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("m,spc,pps,code", LINKS)
def test_block_splits_and_twins_end_alike(kind, m, spc, pps, code):
    lk = link(m=m, n_sym=max(150, 4000 // pps), doppler=-1300.0, delay=977.3, cn0=58.0 + 3 * (m == 8), seed=5,
              code=CODES[code](), spc=spc, chip_rate=1e6, periods_per_symbol=pps)
    x, rng = lk.x, np.random.default_rng([m, spc, pps])
    top = 3 * lk.period * pps
    ends = blocks(rng, x.size, top)
    with make(kind, lk) as a:
        states, outs = [], []
        for i, e in enumerate(ends):
            outs.append(len(a.steps(x[ends[i - 1] if i else 0:e])))
            states.append(where(kind, a))
    # Restore points: the first block, each block where the state changes and the one after it,
    # the first two blocks with symbols out (the held ones for a refine that kept its periods),
    # and the block three quarters in.
    changes = [i for i in range(1, len(ends)) if states[i] != states[i - 1]]
    first_out = next(i for i, k in enumerate(outs) if k)
    keep = {0, *changes, *(i + 1 for i in changes), first_out, first_out + 1, 3 * len(ends) // 4}
    keep = sorted(keep - {len(ends) - 1})
    with make(kind, lk) as a, make(kind, lk) as b:
        ya, blobs = run(a, x, ends, keep=keep)
        yb, _ = run(b, x, blocks(rng, x.size, top))
        assert a.tracking and sum(len(y) for y in ya) > 100
        np.testing.assert_array_equal(np.concatenate(yb), np.concatenate(ya))
        assert b.get_state() == a.get_state()
        # b, with a whole stream behind it, is the twin of each blob in turn.
        for i in keep:
            b.set_state(blobs[i])
            assert b.get_state() == blobs[i]
            got, _ = run(b, x, [ends[i] + e for e in blocks(rng, x.size - ends[i], top // 4)], at=ends[i])
            np.testing.assert_array_equal(np.concatenate(got), np.concatenate(ya[i + 1:]), err_msg=f"block {i}")
            assert b.get_state() == a.get_state(), f"block {i}"


# (code length, samples per chip, code periods per symbol, period SNR dB, design above it dB, seed):
# links whose hit came in the last decision of a search stage. A search restored after the hit
# stood at the next stage's looks, and a twin restored before the refine's first period gave its
# hand-off check the span of that longer dwell.
HIT_LINKS = [
    pytest.param(255, 3, 2, 2.0, 4.0, 1, id="255-chips-3spc"),
    pytest.param(511, 2, 2, 1.0, 5.0, 2, id="511-chips-2pps"),
    pytest.param(511, 2, 1, 3.0, 4.0, 4, id="511-chips-1pps"),
]


@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("sf,spc,pps,psnr,design,seed", HIT_LINKS)
def test_a_twin_restored_right_after_the_hit_checks_the_same_span(kind, sf, spc, pps, psnr, design, seed):
    cn0, P = psnr + 10 * math.log10(1e6 / sf), sf * spc
    code = np.random.default_rng([seed, sf]).integers(0, 2, sf).astype(np.uint8)
    lk = link(m=2, n_sym=360 // pps, doppler=-700.0, delay=0.37 * P * pps, cn0=cn0, seed=seed, code=code, spc=spc,
              chip_rate=1e6, periods_per_symbol=pps)
    make = lambda: getattr(dsss, kind)(code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=2,  # noqa: E731
                                       cn0_dbhz=cn0 + design, doppler_uncertainty=2000.0)
    step, x = P // 4, lk.x
    with make() as a, make() as b:
        found = (lambda: a.tracking or a.refining) if kind == "AsyncDsssReceiver" else (lambda: a.tracking)
        hit = 0
        while not found():
            a.steps(x[hit:hit + step])
            hit += step
        b.set_state(a.get_state())
        for at in range(hit, min(x.size, hit + 60 * P), step):
            np.testing.assert_array_equal(b.steps(x[at:at + step]), a.steps(x[at:at + step]))
        assert b.get_state() == a.get_state()
