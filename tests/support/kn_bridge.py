"""ctypes view of the SNR conversion, the shared noise floor and the synthesiser bridge
exported by kelvane.dsss, with scene records read from JSON to drive them."""
import ctypes as C
import json

import numpy as np

from .kn_scene import Records, SegmentP, SourceP
from .kn_sync import Api
from .kn_synth import fptr, synth
from .kn_wfm import Desc

u32, u64, i32, f64, vp = C.c_uint32, C.c_uint64, C.c_int32, C.c_double, C.c_void_p

bridge = Api({
    "wfm_snr_over_fs": (f64, u32, u32, i32, u64, f64, f64),
    "wfm_source_create_snr": (f64, SourceP, C.POINTER(u32), f64, f64),
    "wfm_resolve_noise": (i32, SegmentP, u64),
    "wfm_source_attach_frame": (i32, vp, SourceP),
    "wfm_source_attach_dsss": (i32, vp, SourceP, f64),
    "wfm_source_dsss_nchips": (u64, SourceP),
    "wfm_source_describe_frame": (i32, SourceP, C.POINTER(Desc)),
    "wfm_source_to_synth": (vp, SourceP, f64),
})


def scene_of(*sources, **seg):
    """Scene text of one segment: a single source flat, several as a sum."""
    body = dict(sources[0]) if len(sources) == 1 else {"sum": list(sources)}
    return json.dumps({"segments": [{**body, **seg}]})


class Synth:
    """A synthesiser the bridge made from the first source of a one-segment scene."""

    def __init__(self, src, fs=1.0, mutate=None, **seg):
        with Records(scene_of(src, **seg)) as r:
            if mutate:
                mutate(r.segs[0].sources[0])  # options the reader itself would refuse
            self.s = bridge.wfm_source_to_synth(r.segs[0].sources, fs)

    def __bool__(self):
        return bool(self.s)

    def render(self, n, noise_only=False):
        out = np.zeros(max(n, 1), np.complex64)
        (synth.wfm_synth_noise_steps if noise_only else synth.wfm_synth_steps)(self.s, fptr(out), n)
        return out[:n]

    def close(self):
        synth.wfm_synth_destroy(self.s)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


__all__ = ["bridge", "scene_of", "Synth"]
