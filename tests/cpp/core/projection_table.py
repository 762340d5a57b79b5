"""Computes the known-seed weight table pasted into search_test.cpp.

An independent replica of the projection's random weights: a pure-Python
mt19937_64 and the single-precision polar method with every step rounded to
float32 (numpy for the basic operations, the C library's logf and fmaf for the
two that numpy does not offer in single precision). Prints bit patterns.

    python3 tests/cpp/core/projection_table.py
"""
import ctypes
import ctypes.util

import numpy as np

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float, ctypes.c_float, ctypes.c_float]

MASK = (1 << 64) - 1


class MT19937_64:
    def __init__(self, seed):
        self.mt = [0] * 312
        self.mt[0] = seed & MASK
        for i in range(1, 312):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK
        self.index = 312

    def twist(self):
        upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
        for i in range(312):
            y = (self.mt[i] & upper) | (self.mt[(i + 1) % 312] & lower)
            v = self.mt[(i + 156) % 312] ^ (y >> 1)
            if y & 1:
                v ^= 0xB5026F5AA96619E9
            self.mt[i] = v
        self.index = 0

    def __call__(self):
        if self.index >= 312:
            self.twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & MASK


def to_f32(n):
    """Correctly rounded (to nearest, ties to even) conversion of an int."""
    if n == 0:
        return np.float32(0)
    shift = max(n.bit_length() - 24, 0)
    mant, rest = n >> shift, n & ((1 << shift) - 1)
    half = 1 << (shift - 1) if shift else 0
    if shift and (rest > half or (rest == half and mant & 1)):
        mant += 1
    return np.float32(mant) * np.float32(2.0**shift)


def uniform(gen):
    u = to_f32(gen()) * np.float32(2.0**-64)
    return np.nextafter(np.float32(1), np.float32(0)) if u >= 1 else u


def normals(seed):
    gen = MT19937_64(seed)
    two, one, m2 = np.float32(2), np.float32(1), np.float32(-2)
    while True:
        while True:
            x = two * uniform(gen) - one
            y = two * uniform(gen) - one
            r = np.float32(libm.fmaf(y, y, x * x))
            if not (r > 1 or r == 0):
                break
        factor = np.sqrt(m2 * np.float32(libm.logf(r)) / r)
        yield y * factor
        yield x * factor


def weights(input_dim, output_dim, seed):
    dev = np.float32(1) / np.sqrt(np.float32(input_dim))
    g = normals(seed)
    return [next(g) * dev + np.float32(0) for _ in range(input_dim * output_dim)]


def bits(f):
    return "0x%08x" % np.float32(f).view(np.uint32)


if __name__ == "__main__":
    g = MT19937_64(5489)
    for _ in range(9999):
        g()
    assert g() == 9981545732273789042, "mt19937_64 replica is wrong"
    for dims, seed in (((3, 4), 42), ((3, 4), 7)):
        w = weights(*dims, seed)
        print(dims, seed, ", ".join(bits(v) for v in w))
    w = weights(512, 64, 42)
    print((512, 64), 42, "entries 0, 1, 511, 512, 32767:", ", ".join(bits(w[i]) for i in (0, 1, 511, 512, 32767)))
