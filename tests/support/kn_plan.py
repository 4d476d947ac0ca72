"""ctypes view of plan draws and saved plans (exported by kelvane.dsss), beside the plan
records of kn_compose."""
import ctypes as C

import numpy as np

from .kn_compose import PlanP, api as plan_api, text
from .kn_sync import Api, f32p
from .kn_synth import fptr

u64, f64 = C.c_uint64, C.c_double

api = Api({
    "scorvel_at": (u64, PlanP, u64, f32p, f64),
    "scorvel_render": (u64, PlanP, C.c_char_p, f32p),
    "scorvel_save_bytes": (u64, PlanP),
    "scorvel_save": (u64, PlanP, C.c_char_p),
    "scorvel_restore": (PlanP, C.c_char_p, u64),
    "scorvel_dump": (C.c_int32, PlanP, C.c_char_p),
    "scorvel_load": (PlanP, C.c_char_p),
})


class LibPlan:
    """A plan built through the library from a scene (dict or text); destroyed on exit."""

    def __init__(self, scene):
        self.p = plan_api.scorvel_prepare(text(scene))
        assert self.p, scene
        self.length = plan_api.scorvel_len(self.p)

    def draw(self, run):
        """(count, whole buffer) of one draw; the buffer starts dirty to show the zeroing."""
        out = np.full(self.length, np.complex64(7 + 7j))
        n = run(fptr(out))
        return n, out

    def render(self, overrides=None):
        raw = None if overrides is None else (overrides if isinstance(overrides, bytes) else overrides.encode())
        return self.draw(lambda o: api.scorvel_render(self.p, raw, o))

    def at(self, snr, seed):
        return self.draw(lambda o: api.scorvel_at(self.p, seed, o, snr))

    def cached(self, slot):
        seg = next(s for s in (self.p.contents.segments[i] for i in range(self.p.contents.n_segments))
                   if s.first_slot <= slot < s.first_slot + s.n_cached)
        return np.ctypeslib.as_array(self.p.contents.cache[slot], (2 * seg.num_samples,)).view(np.complex64).copy()

    def gain(self, slot):
        return np.float32(self.p.contents.gains[slot])

    def close(self):
        plan_api.scorvel_destroy(self.p)
        self.p = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
