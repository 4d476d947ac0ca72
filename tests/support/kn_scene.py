"""ctypes view of the scene records, the JSON scene reader, the framing verdict and the
timeline reports exported by kelvane.dsss."""
import ctypes as C
import json

from .kn_sync import Api, f32p
from .kn_wfm import Desc, SeqGen

u32, u64, i32, f64 = C.c_uint32, C.c_uint64, C.c_int32, C.c_double


class Source(C.Structure):
    _fields_ = [("type", u32), ("freq", f64), ("snr", f64), ("snr_mode", u32), ("seed", u32), ("sps", i32),
                ("pn_length", i32), ("pn_poly", u64), ("lfsr", u32), ("level", f64), ("background", u32),
                ("f_end", f64), ("payload", SeqGen), ("modulation", u32), ("symbols", f32p), ("n_symbols", u64),
                ("rrc", u32), ("rrc_beta", f64), ("rrc_span", i32), ("range_flags", u32), ("freq_hi", f64),
                ("snr_hi", f64), ("level_hi", f64), ("f_end_hi", f64), ("doppler", f64), ("doppler_rate", f64),
                ("carrier_hz", f64), ("doppler_hi", f64), ("doppler_rate_hi", f64), ("doppler_lifetime", u32),
                ("frame", C.POINTER(Desc)), ("acq_code", SeqGen), ("acq_reps", u64), ("data_code", SeqGen),
                ("sync", SeqGen), ("crc", u32), ("symbol_rate", f64), ("data", u32), ("rs_depth", u32),
                ("randomise", u32), ("asm", u32), ("conv", u32), ("interleave", u32), ("interleave_unit", u32)]


class Segment(C.Structure):
    _fields_ = [("sources", C.POINTER(Source)), ("n_sources", u64), ("fs", f64), ("num_samples", u64),
                ("off_samples", u64), ("range_flags", u32), ("num_samples_hi", u64), ("off_samples_hi", u64),
                ("repeats", u64), ("delay_samples", u64), ("delay_samples_hi", u64), ("gap_noise_off", u32)]


class Scene(C.Structure):
    _fields_ = [("segments", C.POINTER(Segment)), ("n_segments", u64), ("repeat", u32), ("continuous", u32),
                ("seed_advance", u32)]


class SpanRec(C.Structure):
    _fields_ = [(n, u64) for n in ("seg", "instance", "start", "delay", "on", "off")]


class DrawRec(C.Structure):
    _fields_ = ([(n, u64) for n in ("seg", "instance", "src", "start", "delay", "on", "off")]
                + [(n, f64) for n in ("freq", "f_end", "snr", "level", "doppler", "doppler_rate")])


SourceP, SegmentP, SceneP = C.POINTER(Source), C.POINTER(Segment), C.POINTER(Scene)

scene_api = Api({
    "wfm_scene_read": (C.c_int, C.c_char_p, SceneP, C.POINTER(C.c_char_p)),
    "wfm_scene_read_file": (C.c_int, C.c_char_p, SceneP, C.POINTER(C.c_char_p)),
    "wfm_scene_free": (None, SceneP),
    "wfm_source_frame_error": (C.c_char_p, SourceP),
    "wfm_source_copy": (C.c_int, SourceP, SourceP),
    "wfm_source_free": (None, SourceP),
    "wfm_source_has_frame": (C.c_int, SourceP),
    "wfm_draw_segment": (None, SegmentP, u32, u64, u64, C.POINTER(u64)),
    "wfm_draw_source": (None, SourceP, u32, u64, u64, u64, C.POINTER(f64)),
    "wfm_compose_spans": (u64, SegmentP, u64, C.POINTER(SpanRec), u64),
    "wfm_compose_draws": (u64, SegmentP, u64, C.POINTER(DrawRec), u64),
    "wfm_draws_json": (C.c_void_p, SegmentP, u64),
    "free": (None, C.c_void_p),
})

TYPES = ["tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"]


def gen_dict(g):
    d = {k: getattr(g, k) for k, _ in SeqGen._fields_ if k != "bits"}
    d["lit"] = "".join(str(g.bits[i]) for i in range(g.nbits)) if g.bits else None
    return d


def desc_dict(d):
    return {
        "fields": [{"name": f.name.decode(), "gen": gen_dict(f.gen), "reps": f.reps, "bits": f.bits,
                    "derived_by": f.derived_by} for f in d.fields[:d.n_fields]],
        "stages": [{k: getattr(s, k) for k, _ in type(s)._fields_} for s in d.stages[:d.n_stages]],
    }


def source_dict(s):
    d = {}
    for k, _ in Source._fields_:
        v = getattr(s, k)
        if isinstance(v, SeqGen):
            v = gen_dict(v)
        elif k == "frame":
            v = desc_dict(v.contents) if v else None
        elif k == "symbols":
            v = [complex(v[2 * i], v[2 * i + 1]) for i in range(s.n_symbols)] if v else []
        d[k] = v
    return d


def scene_dict(sc):
    segs = []
    for i in range(sc.n_segments):
        g = sc.segments[i]
        d = {k: getattr(g, k) for k, _ in Segment._fields_ if k != "sources"}
        d["sources"] = [source_dict(g.sources[j]) for j in range(g.n_sources)]
        segs.append(d)
    return {"segments": segs, "repeat": sc.repeat, "continuous": sc.continuous, "seed_advance": sc.seed_advance}


def text_of(scene):
    return scene if isinstance(scene, (str, bytes)) else json.dumps(scene)


def _encoded(text):
    return text if isinstance(text, bytes) else text.encode()


def read(scene):
    """(status, reason, scene as nested dicts or None); the records are freed again."""
    sc, why = Scene(), C.c_char_p(b"sentinel")
    rc = scene_api.wfm_scene_read(_encoded(text_of(scene)), C.byref(sc), C.byref(why))
    try:
        return rc, why.value and why.value.decode(), (scene_dict(sc) if rc == 0 else None)
    finally:
        scene_api.wfm_scene_free(C.byref(sc))


class Records:
    """A scene read and kept for the draw functions; frees its records on close."""

    def __init__(self, scene):
        self.sc = Scene()
        rc = scene_api.wfm_scene_read(_encoded(text_of(scene)), C.byref(self.sc), None)
        assert rc == 0, scene
        self.segs, self.n = self.sc.segments, self.sc.n_segments

    def close(self):
        scene_api.wfm_scene_free(C.byref(self.sc))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def spans(self, cap=None, with_out=True):
        total = scene_api.wfm_compose_spans(self.segs, self.n, None, 0)
        cap = total if cap is None else cap
        out = (SpanRec * max(cap, 1))()
        got = scene_api.wfm_compose_spans(self.segs, self.n, out if with_out else None, cap)
        return got, [tuple(getattr(r, k) for k, _ in SpanRec._fields_) for r in out[:min(cap, got)]]

    def draws(self, cap=None, fill=0xAB):
        total = scene_api.wfm_compose_draws(self.segs, self.n, None, 0)
        cap = total if cap is None else cap
        out = (DrawRec * (max(cap, 1) + 1))()
        C.memset(out, fill, C.sizeof(out))
        got = scene_api.wfm_compose_draws(self.segs, self.n, out, cap)
        return got, [tuple(getattr(r, k) for k, _ in DrawRec._fields_) for r in out[:cap + 1]]

    def draws_json(self):
        p = scene_api.wfm_draws_json(self.segs, self.n)
        assert p
        try:
            return C.string_at(p).decode()
        finally:
            scene_api.free(p)


__all__ = ["Source", "Segment", "Scene", "SpanRec", "DrawRec", "scene_api", "read", "Records", "TYPES"]
