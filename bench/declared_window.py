"""The decoder window a compressed stream declares in its own header: what
its decoder must hold beside the output, for the memory bound of a
streaming pass (compare_peers.py). Python 2.7 and 3."""


def varint(data, pos):
    """xz's variable-length integer at `pos`: (value, position after it)."""
    value, shift = 0, 0
    while True:
        byte = data[pos]
        value |= (byte & 0x7f) << shift
        pos += 1
        if not byte & 0x80:
            return value, pos
        shift += 7


def declared_window(path):
    """The decoder window the stream at `path` declares, in bytes: what its
    decoder must hold beside the output, by the format's own header."""
    with open(path, 'rb') as f:
        head = bytearray(f.read(64))
    if head[:4] == bytearray(b'\x04\x22\x4d\x18'):   # lz4: a block, and 64 KiB of history if linked
        block = {4: 64 << 10, 5: 256 << 10, 6: 1 << 20, 7: 4 << 20}[(head[5] >> 4) & 7]
        return block + (0 if head[4] & 0x20 else 64 << 10)
    if head[:4] == bytearray(b'\x28\xb5\x2f\xfd'):   # zstd: the window descriptor
        if head[4] & 0x20:   # a single segment: the window is the content
            size_bytes = {0: 1, 1: 2, 2: 4, 3: 8}[head[4] >> 6]
            return sum(head[5 + i] << (8 * i) for i in range(size_bytes))
        exponent, mantissa = head[5] >> 3, head[5] & 7
        return (1 << (10 + exponent)) + ((1 << (10 + exponent)) >> 3) * mantissa
    if head[:2] == bytearray(b'\x1f\x8b'):
        return 32 << 10
    if head[:6] == bytearray(b'\xfd7zXZ\x00'):   # xz: the first block's LZMA2 dictionary
        flags, pos = head[13], 14
        for present in (0x40, 0x80):   # compressed and uncompressed sizes
            if flags & present:
                _, pos = varint(head, pos)
        _, pos = varint(head, pos)   # the filter id (LZMA2)
        _, pos = varint(head, pos)   # its properties' size
        bits = head[pos]
        return (2 | (bits & 1)) << (bits // 2 + 11)
    if head[:3] == bytearray(b'BZh'):
        return (head[3] - ord('0')) * 100000
    return 0
