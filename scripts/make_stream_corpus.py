#!/usr/bin/env python3
"""Writes the seed corpus of fuzz/fuzz_stream.cpp (fuzz/corpus/stream/).

Each file: one configuration byte, two seed bytes, then a stream of segments
(36-byte header, payload) written here independently of the library.
"""
import struct
import sys

from corpus_out import write_seeds


def fletcher16(data):
    a = b = 0
    for x in data:
        a = (a + x) % 255
        b = (b + a) % 255
    return a | (b << 8)


def word_sum(payload):
    n = len(payload) // 4
    return sum(struct.unpack_from("<%dI" % n, payload)) & 0xFFFFFFFF if n else 0


def segment(idx, payload, frame_size, frame_idx, bound, cksum=False, meta=None, flip=False):
    word = 0
    opts = 0
    if cksum:
        word, opts = word_sum(payload), 1
    if meta is not None:
        word, opts = meta, 2
    head = struct.pack("<HHIIHHHHhhII", 0x98FB, idx & 0xFFFF, len(payload), frame_size, frame_idx & 0xFFFF,
                       0x21, 8, 4, 300, -20, 0x12345, word)
    head += bytes([1 if bound else 0, opts])
    head += struct.pack("<H", fletcher16(head))
    if flip:
        payload = bytearray(payload)
        payload[len(payload) // 2] ^= 0x04
        payload = bytes(payload)
    return head + payload


def frame(fidx, size):
    return bytes((fidx * 31 + i * 7 + (i >> 5)) & 0xFF for i in range(size))


def frame_segments(seg_idx, fidx, size, lens, cksum=False, flip_at=None):
    data = frame(fidx, size)
    out, ofs = b"", 0
    for k, n in enumerate(lens):
        out += segment(seg_idx + k, data[ofs:ofs + n], size, fidx, k == 0, cksum, flip=(k == flip_at))
        ofs += n
    return out


def main():
    files = {
        "good_cksum": b"\x1b\x01\x00" + frame_segments(0, 1, 300, [101, 99, 100], True)
        + frame_segments(3, 2, 64, [64], True),
        "multi_frame_segment": b"\x22\x07\x00" + segment(10, frame(5, 40) + frame(6, 40) + frame(7, 40), 40, 5,
                                                         True, True)
        + segment(11, frame(8, 50)[:30], 50, 8, True) + segment(12, frame(8, 50)[30:], 50, 8, False),
        "noise_and_stray_sync": b"\x00\x33\x12" + b"\x00\xfb\x98\x01\x02\xfb" + frame_segments(20, 9, 80, [40, 40])
        + b"\xfb\x98" + bytes(10) + b"\xfb" + frame_segments(22, 10, 33, [33], True),
        "damaged": b"\x09\x44\x00" + frame_segments(30, 11, 90, [30, 30, 30], True, flip_at=1)
        + frame_segments(33, 12, 60, [20, 20, 20])[:56] + frame_segments(35, 12, 60, [20, 20, 20])[56 + 56:]
        + frame_segments(40, 13, 20, [20]),
        "meta": b"\x10\x05\x05" + segment(50, frame(14, 24), 24, 14, True, meta=16)
        + segment(51, frame(15, 24), 24, 15, True, meta=8),
        "huge_frame_size": b"\x03\x09\x09" + segment(60, frame(16, 30), 134217727, 16, True)
        + segment(61, frame(16, 30), 134217727, 16, False) + frame_segments(62, 17, 12, [12]),
    }
    write_seeds("stream", files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
