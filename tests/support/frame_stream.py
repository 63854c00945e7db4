"""The encoder frame stream on the capture helper's standard output: frames back to back, each a
24-byte little-endian header (magic, payload length, capture time in nanoseconds since the Unix
epoch, flags) followed by the payload."""

import struct

MAGIC = b"QVRN2641"
HEADER = struct.Struct("<8sIQI")


def frames_of(stream):
    """Splits a whole stream into (capture time in ns, keyframe, payload)."""
    frames, at = [], 0
    while at < len(stream):
        magic, length, capture_ns, flags = HEADER.unpack_from(stream, at)
        assert magic == MAGIC
        at += HEADER.size
        frames.append((capture_ns, flags & 1 == 1, stream[at:at + length]))
        at += length
    assert at == len(stream)
    return frames


def read_exact(source, count):
    data = b""
    while len(data) < count:
        chunk = source.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(source):
    """The next (capture time in ns, keyframe, payload) from a binary file; None at its end."""
    header = read_exact(source, HEADER.size)
    if header is None:
        return None
    magic, length, capture_ns, flags = HEADER.unpack(header)
    assert magic == MAGIC
    payload = read_exact(source, length)
    if payload is None:
        return None
    return capture_ns, flags & 1 == 1, payload
