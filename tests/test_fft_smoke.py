import numpy as np
import pytest

from kelvane import spectral


@pytest.mark.parametrize("n", [1, 8, 1000, 1024])
def test_forward_matches_numpy(n):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    with spectral.FFT(n) as f:
        np.testing.assert_allclose(f.execute_cf64(x), np.fft.fft(x), rtol=0, atol=1e-12 * n)
