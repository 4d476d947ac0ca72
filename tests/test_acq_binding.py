"""Module dsss: the acquisition types' Python surface (constructors, errors, warnings,
properties, lifecycle, state methods) and bin_to_signed."""
import threading
import warnings

import numpy as np
import pytest

from kelvane import dsss

from acq_oracle import m_sequence_127, noise, spread

MSEQ = m_sequence_127()


@pytest.mark.parametrize("n", range(1, 17))
def test_bin_to_signed_is_the_fftfreq_fold(n):
    want = (np.fft.fftfreq(n) * n).round().astype(int)
    assert [dsss.bin_to_signed(b, n) for b in range(n)] == list(want)


@pytest.mark.parametrize("args, want", [((4, 8), -4), ((4, 7), -3), ((0, 1), 0), ((3, 0), 3),
                                        ((2**64 - 1, 2**64 - 1), 0), ((2**63, 2**64 - 1), 1 - 2**63)])
def test_bin_to_signed_edges(args, want):
    assert dsss.bin_to_signed(*args) == want
    assert dsss.bin_to_signed(bin=args[0], n_bins=args[1]) == want
