"""Small media files made byte by byte: a WebAssembly module and a seekable WebM video.

Both are the same bytes on every run.
"""
import struct

# (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
ADD_WASM = bytes([
    0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,              # magic, version 1
    0x01, 0x07, 0x01, 0x60, 0x02, 0x7F, 0x7F, 0x01, 0x7F,        # types: (i32, i32) -> i32
    0x03, 0x02, 0x01, 0x00,                                      # functions: one of type 0
    0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00,        # exports: "add" = function 0
    0x0A, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6A, 0x0B,  # code: a + b
])


def vp8_key_frame(width, height, size):
    """A VP8 key frame of size bytes that decodes to a plain grey picture.

    Both partitions are zero bytes. A boolean decoder that reads only zeros yields 0 for every
    symbol whatever its probability, and 0 means: no segments, no loop filter, one token partition,
    quantizer 0, no probability updates, no skipped blocks; each macroblock predicted from its
    edges (B_PRED with DC subblocks, DC chroma); every block's first token the end of block. The
    token partition may be longer than its macroblocks need: the bytes after them are never read.
    """
    first_partition = 64      # far more than the frame header and one row of macroblock modes need
    header = 10               # 3-byte frame tag, 3-byte start code, 2 + 2 bytes of dimensions
    assert size >= header + first_partition + 64 and width <= 64 and height <= 64
    tag = (first_partition << 5) | (1 << 4) | (0 << 1) | 0   # size, shown, version 0, key frame
    return (struct.pack("<I", tag)[:3] + b"\x9d\x01\x2a" + struct.pack("<HH", width, height)
            + bytes(size - header))


def _vint_size(n):
    """An EBML element size in the fewest bytes (the marker bit before the value)."""
    for length in range(1, 9):
        if n < (1 << (7 * length)) - 1:
            return ((1 << (7 * length)) | n).to_bytes(length, "big")
    raise ValueError("element too large")


def _element(ident, payload):
    return ident + _vint_size(len(payload)) + payload


def _uint(ident, value):
    return _element(ident, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def _cluster(time_ms, frame):
    block = b"\x81" + struct.pack(">hB", 0, 0x80) + frame   # track 1, at the cluster's time, key frame
    return _element(b"\x1f\x43\xb6\x75", _uint(b"\xe7", time_ms) + _element(b"\xa3", block))


def webm_video(seconds, frame_bytes, width=16, height=16):
    """A WebM file with one VP8 key frame at the start of every second, each in its own cluster,
    and the index of the clusters (Cues) in front of them.

    The file is about seconds * frame_bytes long. All that a player needs before it plays lies in
    the first few hundred bytes, and the frame for a position far into the video lies far from the
    front: a seek there is a fetch by byte range. Returns the file's bytes and the file offset of
    each second's cluster."""
    frame = vp8_key_frame(width, height, frame_bytes)
    ebml = _element(b"\x1a\x45\xdf\xa3",
                    _uint(b"\x42\x86", 1) + _uint(b"\x42\xf7", 1) + _uint(b"\x42\xf2", 4)
                    + _uint(b"\x42\xf3", 8) + _element(b"\x42\x82", b"webm")
                    + _uint(b"\x42\x87", 2) + _uint(b"\x42\x85", 2))
    info = _element(b"\x15\x49\xa9\x66",
                    _uint(b"\x2a\xd7\xb1", 1000000)                          # times in milliseconds
                    + _element(b"\x44\x89", struct.pack(">d", seconds * 1000.0))
                    + _element(b"\x4d\x80", b"quarrydock test") + _element(b"\x57\x41", b"quarrydock test"))
    video = _uint(b"\xb0", width) + _uint(b"\xba", height)
    track = _element(b"\xae", _uint(b"\xd7", 1) + _uint(b"\x73\xc5", 1) + _uint(b"\x83", 1)
                     + _uint(b"\x9c", 0) + _element(b"\x86", b"V_VP8") + _element(b"\xe0", video))
    tracks = _element(b"\x16\x54\xae\x6b", track)
    clusters = [_cluster(1000 * s, frame) for s in range(seconds)]

    # Positions count from the start of the segment's data and are written in 8 bytes, so that the
    # index's size, and with it every position behind it, is known before the positions are.
    def cues(positions):
        return _element(b"\x1c\x53\xbb\x6b", b"".join(
            _element(b"\xbb", _uint(b"\xb3", 1000 * s)
                     + _element(b"\xb7", _uint(b"\xf7", 1) + _element(b"\xf1", struct.pack(">Q", at))))
            for s, at in enumerate(positions)))

    def seek_head(cues_position):
        seek = _element(b"\x4d\xbb", _element(b"\x53\xab", b"\x1c\x53\xbb\x6b")
                        + _element(b"\x53\xac", struct.pack(">Q", cues_position)))
        return _element(b"\x11\x4d\x9b\x74", seek)

    cues_at = len(seek_head(0)) + len(info) + len(tracks)
    at = cues_at + len(cues([0] * seconds))
    positions = []
    for c in clusters:
        positions.append(at)
        at += len(c)
    body = seek_head(cues_at) + info + tracks + cues(positions) + b"".join(clusters)
    segment = _element(b"\x18\x53\x80\x67", body)
    data_start = len(ebml) + len(segment) - len(body)
    return ebml + segment, [data_start + p for p in positions]
