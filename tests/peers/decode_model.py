"""Reference model of the EPC and IMX decode arithmetic, in NumPy.

Written from the descriptions of the sensor layouts and distance workers,
not from the library's code, so tests can state the exact distances,
amplitudes and gray values a decoder must produce for a raw frame:

  EPC   epc_planes, epc_none, epc_simple, epc_drnu, epc_gray, epc_reorder,
        epc_temp_corr_phase, epc_default_tcoef
  IMX   imx_components, imx_none, imx_sincor, imx_drnu, imx_gray,
        imx_temp_corr_phase, imx_unwrap, imx_dual_pairs, imx_hdr_pick
  both  atan_lut, sin_lut, theta, fastsqrt, dmax_mm

Every function works on whole images (NumPy arrays) with C's integer
semantics (truncating division where the decoders truncate, arithmetic
shifts where they shift) and single precision where the decoders compute in
single precision. Distances come back as int64 arrays before the 16-bit
store; `u16()` gives the stored value (saturated to 0 .. 65535).
"""
import math
import struct

import numpy as np

F = np.float32
TWO_PI = 6.283185307179586

# ---- tables -----------------------------------------------------------------

_ATAN = None
_SIN = None


def atan_lut():
    """4096 entries: round(atan2(i, 4095) * 32768 / 2pi), halves away from zero."""
    global _ATAN
    if _ATAN is None:
        v = [math.atan2(i, 4095) * 32768 / TWO_PI for i in range(4096)]
        _ATAN = np.array([math.floor(x + 0.5) for x in v], dtype=np.int64)
    return _ATAN


def sin_lut():
    """8192 f32 entries: sin(2 pi i / 8192) as f32, printed with six decimals, read back."""
    global _SIN
    if _SIN is None:
        vals = []
        for i in range(8192):
            s = struct.unpack("<f", struct.pack("<f", math.sin((i + i) * 3.141592653589793 / 8192)))[0]
            vals.append(float("%f" % s))
        _SIN = np.array(vals, dtype=np.float32)
    return _SIN


def dmax_mm(freq_hz):
    """The decoders' range: single-precision 1.4989622e11 / f, truncated."""
    if freq_hz == 0:
        return 0
    return int(F(1.4989622e11) / F(freq_hz))


def tdiv(a, b):
    """C integer division (towards zero) of int64 arrays or ints."""
    a = np.asarray(a, dtype=np.int64)
    q = np.abs(a) // abs(int(b)) if np.isscalar(b) else np.abs(a) // np.abs(b)
    return np.where((a < 0) != (np.asarray(b) < 0), -q, q)


def u16(d):
    """The 16-bit store of a distance: saturating, a sum below 0 is 0 (no
    distance) and one beyond 65535 is 65535."""
    return np.clip(np.asarray(d, dtype=np.int64), 0, 65535).astype(np.uint16)


def theta(x, y):
    """Angle of (x, y) in 1/32768 turns by octant folding and the table."""
    x = np.asarray(x, dtype=np.int64).copy()
    y = np.asarray(y, dtype=np.int64).copy()
    zero = y == 0
    base = np.zeros_like(x)
    alt = np.full_like(x, 0x2000)
    neg = y < 0
    x[neg], y[neg] = -x[neg], -y[neg]
    base[neg] = 0x4000
    alt[neg] = 0x6000
    sw = x < 1
    nx = np.where(sw, y, x)
    ny = np.where(sw, -x, y)
    base = np.where(sw, alt, base)
    fold = nx <= ny
    fx = np.where(fold, nx + ny, nx)
    fy = np.where(fold, ny - nx, ny)
    base = base + np.where(fold, 0x1000, 0)
    fx_safe = np.where(zero, 1, fx)
    idx = tdiv(np.where(zero, 0, fy) * 4096, fx_safe)
    idx = np.clip(idx, 0, 4095)
    out = base + atan_lut()[idx]
    x0 = np.asarray(x, dtype=np.int64)
    return np.where(zero, np.where(x0 >= 0, 0, 0x4000), out)


def sine(t):
    """Sine of the wiggling corrections: table at (int)(|t| * 1303.7972 + 0.5) mod 8192."""
    t = np.asarray(t, dtype=np.float32)
    idx = (np.abs(t) * F(1303.7972) + F(0.5)).astype(np.int64) % 8192
    s = sin_lut()[idx]
    return np.where(t < 0, -s, s).astype(np.float32)


def sine_even(t):
    """The vectorised workers' sine: index rounded to nearest, ties to even."""
    t = np.asarray(t, dtype=np.float32)
    idx = np.rint(np.abs(t) * F(1303.7972)).astype(np.int64) % 8192
    s = sin_lut()[idx]
    return np.where(t < 0, -s, s).astype(np.float32)


def fastsqrt(v):
    """Approximate square root: f32 bits b, ((b - 2^23) >> 1) + 2^29 as f32, truncated."""
    f = np.asarray(v, dtype=np.float32)
    b = f.view(np.int32).astype(np.int64)
    r = (((b - (1 << 23)) >> 1) + (1 << 29)).astype(np.int32)
    return r.view(np.float32).astype(np.int64)


# ---- EPC ----------------------------------------------------------------------


def epc_reorder(img, h):
    """Sensor row order -> natural: sensor row 2k to h/2-1-k, 2k+1 to h/2+k."""
    img = np.asarray(img)
    out = np.empty_like(img)
    half = h // 2
    for s in range(h):
        out[half - 1 - s // 2 if s % 2 == 0 else half + s // 2] = img[s]
    return out


def epc_planes(frame, w, h, planes):
    """The frame's u16 planes as a (planes, h, w) int64 array."""
    a = np.frombuffer(bytes(frame), dtype="<u2", count=planes * w * h).astype(np.int64)
    return a.reshape(planes, h, w)


def _rowpair_samples(p, h):
    """A, B (and C, D) per output pixel of the row-pair modes, sensor order.
    Rows r, r+1 with r % 4 == 0 take A from themselves and B two rows down;
    with r % 4 == 2 the roles swap. Rows h-2, h-1 are copies (handled by callers)."""
    n_pl = p.shape[0]
    A = np.zeros((n_pl,) + p.shape[1:], dtype=np.int64)
    B = np.zeros_like(A)
    for r in range(0, h - 2, 2):
        for s in (r, r + 1):
            if r % 4 == 0:
                A[:, s], B[:, s] = p[:, s], p[:, s + 2]
            else:
                A[:, s], B[:, s] = p[:, s + 2], p[:, s]
    return A, B


def _copy_last_rows(img, h):
    img = img.copy()
    if h >= 4:
        img[h - 2] = img[h - 4]
        img[h - 1] = img[h - 3]
    return img


def _epc_vectors(p, mode, mod_freq, h, worker, ambient):
    """x, y, K, validity and the amplitude pair (ax, ay) of every pixel."""
    layout, ndcs = mode >> 8, mode & 0xFF
    a = np.zeros(p.shape[1:], dtype=np.int64) if ambient is None else np.asarray(ambient, dtype=np.int64)
    if ndcs == 4:
        P = p.copy()
        if layout == 2:
            if worker == "simple":  # ambient before the shift
                P[0] -= a
                P[1] -= a
                P = P >> 4
            else:
                P = P >> 4
                if worker == "drnu":
                    P[0] -= a
                    P[1] -= a
        elif worker != "none":
            P[0] -= a
            P[1] -= a
        valid = np.all((P >= 2) & (P <= 4093), axis=0)
        x, y = P[2] - P[0], P[3] - P[1]
        x = np.where(valid, x, 0)
        y = np.where(valid, y, 0)
        return x, y, 0x4000, valid, x, y, "range"
    if mode == 0x002:
        if worker == "drnu":
            valid = np.all((p >= 2) & (p <= 4093), axis=0)
            return 2048 - p[1], 2048 - p[2], 0x6000, valid, p[2] - p[0], p[3] - p[1], "amp_only"
        if mod_freq > 24000000:
            i, j, K = 0, 1, 0x4000
        elif mod_freq > 12000000:
            i, j, K = 2, 3, 0
        else:
            i, j, K = 1, 2, 0x6000
        s = np.stack([p[0], p[1]])
        valid = (s.min(axis=0) != 0) & (s.max(axis=0) != 0xFFF)
        x, y = 2048 - p[i], 2048 - p[j]
        return x, y, K, valid, x, y, "end"
    A, B = _rowpair_samples(p, h)
    if ndcs == 2:
        Aa, Ba, C, D = A[0], B[0], A[1], B[1]
        if worker == "drnu":
            valid = np.all([(v >= 2) & (v <= 4093) for v in (Aa, Ba, C, D)], axis=0)
            kind = "range"
        else:
            m = [v & 0xFFF for v in (Aa, Ba, C, D)]
            if worker == "simple":
                m[0], m[1] = m[0] - a, m[1] - a
            st = np.stack(m)
            valid = (st.min(axis=0) != 0) & (st.max(axis=0) != 0xFFF)
            kind = "end"
            Aa, Ba, C, D = m
        x, y = C - Aa, D - Ba
        if kind == "range":
            x, y = np.where(valid, x, 0), np.where(valid, y, 0)
        return x, y, 0x4000, valid, x, y, kind
    Aa, Ba = A[0], B[0]
    if worker == "drnu":
        valid = (Aa >= 2) & (Aa <= 4093) & (Ba >= 2) & (Ba <= 4093)
        x, y = np.where(valid, 2048 - Aa, 0), np.where(valid, 2048 - Ba, 0)
        return x, y, 0x4000, valid, x, y, "range"
    st = np.stack([Aa, Ba])
    valid = (st.min(axis=0) != 0) & (st.max(axis=0) != 0xFFF)
    return 2048 - Aa, 2048 - Ba, 0x4000, valid, 2048 - Aa, 2048 - Ba, "end"


def _amp(x, y):
    x = np.asarray(x, dtype=np.int64)
    y = np.asarray(y, dtype=np.int64)
    return (x * x + y * y) >> 2


def _wrap(r, dmax):
    r = np.where(r < 0, r + dmax, r)
    return np.where(r > dmax, r - dmax, r)


def _epc_finish(dist, amp, valid, kind, mode, h):
    """Invalid codes and the copied last rows of the row-pair modes."""
    amp = np.where(valid, amp, 0)
    if kind == "end":
        dist = np.where(valid, dist, 0xFFDC)
    if mode in (0x102, 0x202, 0x302, 0x101, 0x301):
        dist = _copy_last_rows(dist, h)
        amp = _copy_last_rows(amp, h)
    return dist, amp


def epc_none(p, mode, dmax, mod_freq=0, offset_mm=0):
    """Uncalibrated worker: (distance, amplitude) in sensor order."""
    h = p.shape[1]
    x, y, K, valid, ax, ay, kind = _epc_vectors(p, mode, mod_freq, h, "none", None)
    phi = (K + theta(x, y)) & 0x7FFF
    d = ((phi * dmax) >> 15) + offset_mm
    return _epc_finish(d, _amp(ax, ay), valid, kind, mode, h)


def epc_simple(p, mode, dmax, model, T=0.0, mod_freq=0, offset_mm=0, sys=None, ambient=None):
    """Global-model worker. model: dict scale_um, offset_mm, sfit_amp, sfit_omega,
    sfit_pha, sfit_ofs. sys: (coeff, offset) when the system calibration is on."""
    h = p.shape[1]
    x, y, K, valid, ax, ay, kind = _epc_vectors(p, mode, mod_freq, h, "simple", ambient)
    phi = (K + theta(x, y)) & 0x7FFF
    G, O = (int(F(sys[0]) * F(32768)), int(F(sys[1]))) if sys else (32768, 0)
    n = 0
    if T:
        q = F(F(dmax) * F(T)) / F(32768)
        n = int(math.floor(abs(float(q)) + 0.5)) * (1 if q >= 0 else -1)
    c = model["offset_mm"] - n + offset_mm
    amp_s, om, pha, ofs = (F(model[k]) for k in ("sfit_amp", "sfit_omega", "sfit_pha", "sfit_ofs"))
    if (mode & 0xFF) == 4:
        k = F(F(F(model["scale_um"]) / F(1000)) * F(dmax)) * F(1 / 32768)
        v = phi.astype(np.float32) * k + F(c)
        w = (v + amp_s * sine(om * v + pha)) + ofs
        r = w * F(G) * F(1 / 32768) + F(O)
        r = np.where(r < 0, r + F(dmax), r)
        r = np.where(r > F(dmax), r - F(dmax), r)
        dist = np.trunc(r).astype(np.int64)
    else:
        d = (phi * dmax) >> 15
        v = (c + tdiv(d * model["scale_um"], 1000)).astype(np.float32)
        w = np.trunc((amp_s * sine(om * v + pha) + ofs) + v).astype(np.int64)
        r = tdiv(w * G, 32768) + O
        dist = _wrap(r, dmax)
    return _epc_finish(dist, _amp(ax, ay), valid, kind, mode, h)


def epc_drnu(p, mode, dmax, gain, offs, model, T=0.0, offset_mm=0, sys=None, ambient=None):
    """Per-pixel worker: gain[p], offs[p] in sensor order (h, w) float32 arrays."""
    h = p.shape[1]
    x, y, K, valid, ax, ay, kind = _epc_vectors(p, mode, 0, h, "drnu", ambient)
    phi = (K + theta(x, y)) & 0x7FFF
    G, O = (int(F(sys[0]) * F(32768)), int(F(sys[1]))) if sys else (32768, 0)
    amp_s, om, pha, ofs = (F(model[k]) for k in ("sfit_amp", "sfit_omega", "sfit_pha", "sfit_ofs"))
    dprime = tdiv(np.trunc(phi.astype(np.float32) - F(T)).astype(np.int64) * dmax, 32768)
    v = np.trunc((dprime.astype(np.float32) * np.asarray(gain, np.float32) + np.asarray(offs, np.float32))
                 + F(offset_mm)).astype(np.int64)
    vf = v.astype(np.float32)
    w = np.trunc((vf + amp_s * sine(om * vf + pha)) + ofs).astype(np.int64)
    r = tdiv(w * G, 32768) + O
    dist = _wrap(r, dmax)
    if kind == "amp_only":
        kind = "none"
    return _epc_finish(dist, _amp(ax, ay), valid, kind, mode, h)


def epc_gray(p, mode):
    """Gray in sensor order: samples masked to 12 bits, approximate square root.
    Mode 0x204 (the 160x60 sensor's four planes) takes the samples from the
    upper bits of each word, as its distance workers do."""
    h = p.shape[1]
    q = ((p >> 4) if mode == 0x204 else p) & 0xFFF
    ndcs = mode & 0xFF
    ok = lambda *vs: np.all([(v >= 2) & (v <= 4093) for v in vs], axis=0)
    if ndcs == 4:
        g = fastsqrt(_amp(q[2] - q[0], q[3] - q[1]))
        return np.where(ok(*q), g, 0)
    if mode == 0x002:
        g = fastsqrt(_amp(2048 - q[0], 2048 - q[1]))
        return np.where(ok(q[0], q[1]), g, 0)
    A, B = _rowpair_samples(q, h)
    if ndcs == 2:
        g = np.where(ok(A[0], B[0], A[1], B[1]), fastsqrt(_amp(A[1] - A[0], B[1] - B[0])), 0)
    else:
        g = np.where(ok(A[0], B[0]), fastsqrt(_amp(2048 - A[0], 2048 - B[0])), 0)
    return _copy_last_rows(g, h)


def epc_default_tcoef():
    """The mount's default temperature model: (tcoef_phase[0..5], temp freq, intg)."""
    mm = [14.963, 0, 13.78, 1.183, 0.2, 0]
    r12 = F(1.49896224e11 / 12000000)
    ph = [float(F(F(F(v) * F(32768)) / r12)) for v in mm[:5]] + [0.0]
    return ph, 12000000, 500


def epc_temp_corr_phase(mod_freq, tcoef_phase, temp_freq, temp_cb, temp_ib, t_cal_cb, t_cal_ib,
                        fps_set=0, fps_cal=0):
    """EPC temperature correction in phase units (single precision result)."""
    ratio = F(mod_freq) / F(temp_freq)
    kcb = F(tcoef_phase[2]) * ratio
    kib = F(tcoef_phase[3]) * ratio
    kfps = F(F(tcoef_phase[4]) / F(10)) * ratio
    fcal = fps_cal if 1 <= fps_cal <= 30 else 10
    t = F(float(F(temp_cb - t_cal_cb) * kcb) / 10.0 + float(F(temp_ib - t_cal_ib) * kib) / 10.0)
    if fps_set > 0:
        t = F(t + F(fps_set - fcal) * kfps)
    return float(t)


# ---- IMX ----------------------------------------------------------------------


def _sx12(v):
    v = np.asarray(v, dtype=np.int64) & 0xFFF
    return np.where(v & 0x800, v - 4096, v)


def imx_packed_plane(frame, k, n, m):
    """Plane k of a packed frame: n signed 12-bit values after m meta bytes."""
    off = (k + 1) * m + k * (3 * n // 2)
    b = np.frombuffer(bytes(frame), dtype=np.uint8, count=3 * n // 2, offset=off).astype(np.int64)
    b0, b1, b2 = b[0::3], b[1::3], b[2::3]
    out = np.empty(n, dtype=np.int64)
    out[0::2] = _sx12(b0 | ((b1 & 0x0F) << 8))
    out[1::2] = _sx12((b1 >> 4) | (b2 << 4))
    return out


def imx_four_phase(frame, n, m):
    """X, Y and validity of a four-phase frame (big-endian words, bits 14..4 signed)."""
    vals, bad = [], np.zeros(n, dtype=bool)
    for k in range(4):
        off = (k + 1) * m + 2 * k * n
        w = np.frombuffer(bytes(frame), dtype=">u2", count=n, offset=off).astype(np.int64)
        bad |= (w & 0x8000) != 0
        v = (w >> 4) & 0x7FF
        vals.append(np.where(v & 0x400, v - 2048, v))
    X = np.where(bad, 0, vals[2] - vals[0])
    Y = np.where(bad, 0, vals[3] - vals[1])
    return X, Y, ~bad


def imx_components(frame, fmt, n, m):
    """The (X, Y) pairs of a frame by format: [(X, Y)] or [(A,B),(C,D)] for 15/17."""
    f7 = fmt & 0x7F
    if f7 == 2:
        X, Y, _ = imx_four_phase(frame, n, m)
        return [(X, Y)]
    planes = 2 if f7 == 16 else 4
    pl = [imx_packed_plane(frame, k, n, m) for k in range(planes)]
    return [(pl[0], pl[1])] if planes == 2 else [(pl[0], pl[1]), (pl[2], pl[3])]


def imx_phase(X, Y):
    """atan2(Y, X) + pi in 1/32768 turns, before the wrap: theta + 16384."""
    return theta(X, Y) + 16384


def imx_distance(X, Y, dmax, S=32768, P=0):
    """Steps 2-4 of the workers: phase, Q15 scale and offset with the wrap, mm.
    The phase is taken within one turn (0 .. 32767) before the scale: a gain
    pivots at distance 0 of the range, where the calibration fits put it, and
    opens no step at half the range."""
    phi = imx_phase(X, Y) % 32768
    ph = tdiv(phi * S, 32768) + P
    ph = ph - tdiv(ph, 32768) * 32768  # C remainder
    ph = np.where(ph < 0, ph + 32768, ph)
    return tdiv(ph * dmax, 32768), _amp(X, Y)


def imx_scale_offset(dmax, en_offset=False, scale=1.0, offset_mm=0):
    """S and P of the uncalibrated and DRNU grades."""
    if not en_offset:
        return 32768, 0
    return int(F(32768) * F(scale)), int(tdiv(offset_mm * 32768, dmax))


def imx_system(d1, dmax, sys=None, floor=False, wrap=True):
    """System stage with its single wrap (none after the sine-corrected
    grade's dual-frequency choice)."""
    K, O = (int(F(32768) * F(sys[0])), int(F(sys[1]))) if sys else (32768, 0)
    d1 = np.asarray(d1, dtype=np.int64)
    d2 = ((d1 * K) >> 15 if floor else tdiv(d1 * K, 32768)) + O
    return _wrap(d2, dmax) if wrap else d2


def imx_none(X, Y, dmax, en_offset=False, scale=1.0, offset_mm=0):
    S, P = imx_scale_offset(dmax, en_offset, scale, offset_mm)
    return imx_distance(X, Y, dmax, S, P)


def imx_sincor(X, Y, dmax, simple_scale=1000, simple_offset=0, T=0.0, sfit=None,
               en_offset=False, scale=1.0, offset_mm=0, sys=None, system=True):
    """Sine-corrected grade; sfit=(amp, omega, pha, ofs) only in the four-phase
    worker; system=False leaves out the system stage (dual frequency)."""
    S = tdiv(simple_scale * 32768, 1000)
    if en_offset:
        S = int(F(S) * F(scale))
    P = int(tdiv((simple_offset + (offset_mm if en_offset else 0)) * 32768, dmax)) - int(F(T))
    d, amp = imx_distance(X, Y, dmax, int(S), P)
    if sfit:
        a, om, pha, ofs = (F(v) for v in sfit)
        df = d.astype(np.float32)
        d = np.trunc(df + a * sine(om * df + pha) + ofs).astype(np.int64)
    return (imx_system(d, dmax, sys) if system else d), amp


def imx_drnu(X, Y, dmax, gain, offs, T=0.0, sfit=(0, 0, 0, 0), en_offset=False, scale=1.0,
             offset_mm=0, sys=None, vector=False):
    """Per-pixel grade; vector=True for the 0x602 and dual-frequency workers
    (sine index ties to even, system division by arithmetic shift)."""
    S, P = imx_scale_offset(dmax, en_offset, scale, offset_mm)
    d, amp = imx_distance(X, Y, dmax, S, P - int(F(T)))
    a, om, pha, ofs = (F(v) for v in sfit)
    c = d.astype(np.float32) * np.asarray(gain, np.float32) + np.asarray(offs, np.float32)
    s = (sine_even if vector else sine)(om * c + pha)
    d1 = np.trunc(c + a * s + ofs).astype(np.int64)
    return imx_system(d1, dmax, sys, floor=vector), amp


def imx_unwrap(d0, amp0, d1, amp1, D, drnu=False):
    """Dual-frequency choice: f0's distance lifted by its range D up to twice
    while below f1's by more than D/2; f0 kept when it then agrees and amp0 > 100."""
    d0 = np.asarray(d0, dtype=np.int64).copy()
    d1 = np.asarray(d1, dtype=np.int64)
    h = D // 2
    for _ in range(2):
        d0 = np.where(d0 + h < d1, d0 + D, d0)
    keep = (d0 + h >= d1) & (np.asarray(amp0).astype(np.uint32) > 100)
    return np.where(keep, d0, d1 - 75 if drnu else d1), np.where(keep, amp0, amp1)


def imx_dual_pairs(comps, fmt, f0, f1):
    """((X0, Y0), (X1, Y1)): the components of f0 and f1 in a dual-frequency
    frame. Planes (C, D) carry f0 in layout 8 (format bit 7 clear), and in
    layout 7 when f1 is the higher frequency; otherwise (A, B) do. The planes
    are what the camera sent: every grade reads the same ones."""
    (A, B), (C, D) = comps
    f0_in_cd = (fmt & 0x80) == 0 or f1 > f0
    return ((C, D), (A, B)) if f0_in_cd else ((A, B), (C, D))


def imx_hdr_pick(amp1, amp2):
    """True where exposure 1 is used: its weight beats exposure 2's."""
    w1 = np.where(amp1 <= 800000, amp1, 32)
    w2 = np.where(amp2 <= 800000, amp2, 32)
    return w2 < w1


def imx_gray(X, Y):
    return fastsqrt(_amp(X, Y)) & 0xFFFF


def imx_temp_corr_phase(k_range, tcoef, temp_cb, temp_ib, t_cal_cb, t_cal_ib, fps_set=0, fps_cal=0,
                        dual=False, intg_us=0, full=True):
    """IMX temperature, frame-rate and integration-time correction, phase units.
    tcoef: the 16 mm coefficients of the frequency; k_range: its range D."""
    D = F(k_range)
    kcb = F(F(tcoef[2]) * F(32768)) / D
    kib = F(F(tcoef[3]) * F(32768)) / D
    kfps = F(F(F(tcoef[4]) / F(10)) * F(32768)) / D
    fcal = fps_cal if 1 <= fps_cal <= 30 else 10
    fps = min(fps_set * 2, 30) if dual else fps_set
    dcb, dib = temp_cb - t_cal_cb, temp_ib - t_cal_ib

    def term(prod):  # a product in f32, its quotient by 10 in f64
        return float(F(prod)) / 10.0

    if not full:
        return float(F(term(F(dcb) * kcb)))
    if temp_cb >= 200:
        t = F(term(F(dcb) * kcb))
        t = F(float(t) + term(F(dib) * kib))
    elif temp_cb >= 0:
        t = F(term(F(2) * kcb * F(temp_cb - 200)))
        t = F(float(t) + term(F(2) * kib * F(temp_ib - 200)))
        t = F(float(t) + term(F(200 - t_cal_cb) * kcb))
        t = F(float(t) + term(F(200 - t_cal_ib) * kib))
    else:
        # Below 0 degC the doubled slopes go on from the value at 0 degC
        # (2 x 200 in the constant terms): no step where Tcb crosses 0.
        t = F(term(F(2) * kcb * F(temp_cb)))
        t = F(float(t) + term(F(2) * kib * F(temp_ib)))
        t = F(float(t) + (2.0 * float(kcb) * -200) / 10.0)
        t = F(float(t) + (2.0 * float(kib) * -200) / 10.0)
        t = F(float(t) + term(F(200 - t_cal_cb) * kcb))
        t = F(float(t) + term(F(200 - t_cal_ib) * kib))
    if fps > 0:
        t = F(t + F(fps - fcal) * kfps)
    if 1 <= intg_us <= 599:
        G = F(100.0 / intg_us)
        p = ((F(tcoef[9]) * G + F(tcoef[8])) * G * G + G * F(tcoef[7])) + F(tcoef[6])
        if p >= 0:
            t = F(t + F(32768) * p / D)
    return float(t)


IMX_DEFAULT_TCOEF = [3.1, 0, 2.5, 0.6, 0.2, 0, -4.064, 47.397, -6.596, 0.334, 0, 0, 0, 0, 0, 0]
