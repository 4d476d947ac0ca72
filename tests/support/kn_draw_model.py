"""Model of the scene draws: the key of a draw, its 64-bit mix and the value it gives."""


M64 = (1 << 64) - 1


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def key(seed, pas, instance, segment, source, salt):
    return ((source << 16) ^ (salt << 8) ^ (segment << 40) ^ (instance << 48) ^ (pas << 32)
            ^ (seed * 0xD1B54A32D192ED03)) & M64


def model(seed, pas, instance, segment, source, salt, lo, hi):
    u = mix((key(seed, pas, instance, segment, source, salt) + 0x9E3779B97F4A7C15) & M64) >> 11
    return lo + u * ((hi - lo) * 2.0 ** -53)


def samples_model(seed, pas, instance, segment, salt, lo, hi):
    return int(model(seed, pas, instance, segment, 0, salt, float(lo), float(hi)) + 0.5)
