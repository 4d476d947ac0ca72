"""DSSS burst frames built with the frame functions: reps acquisition-code periods, then
sync word, payload and CRC-16 spread by the data code, as samples at spc per chip."""
import numpy as np

from .kn_sync import ptr, u8p
from .kn_wfm import frames

BARKER13 = np.array([0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0], np.uint8)


def frame_samples(acq, reps, code, sync, payload, spc, crc=True):
    acq, code, sync, payload = (np.ascontiguousarray(a, np.uint8) for a in (acq, code, sync, payload))
    n = frames.wfm_frame_dsss_nchips(len(acq), reps, len(code), len(sync), len(payload), int(crc))
    out = np.zeros(n, np.uint8)
    k = frames.wfm_frame_dsss_chips(ptr(acq, u8p), len(acq), reps, ptr(code, u8p), len(code), ptr(sync, u8p),
                                    len(sync), ptr(payload, u8p), len(payload), int(crc), ptr(out, u8p))
    assert k == n
    return np.repeat(1.0 - 2.0 * (out & 1), spc).astype(np.complex64)


def frame_bits(sync, payload):
    """Sync word, payload and the payload's CRC-16/CCITT-FALSE, most significant bit first."""
    payload = np.ascontiguousarray(payload, np.uint8)
    crc = int(frames.wfm_crc16_bits(ptr(payload, u8p), len(payload)))
    return np.concatenate([sync, payload, [(crc >> (15 - k)) & 1 for k in range(16)]]).astype(np.uint8)
