#!/usr/bin/env python3
"""Makes the executable's icon from the page's logo, once; the result is
committed (src/companion/windows/companion.ico), so the build needs no image
tool:

    python3 scripts/make_icon.py src/companion/web/logo.png src/companion/windows/companion.ico

The logo is a 256x256 RGBA PNG; the icon holds it and six smaller copies
(128, 64, 48, 32, 24, 16), each a 32-bit PNG, made by averaging the source
pixels that each target pixel covers. Only the Python standard library is
used."""
import struct
import sys
import zlib

SIZES = [256, 128, 64, 48, 32, 24, 16]


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, color, interlace) == (8, 6, 0), "only 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def scale(width, rows, size):
    out = []
    for ty in range(size):
        y0, y1 = ty * width // size, (ty + 1) * width // size
        line = bytearray()
        for tx in range(size):
            x0, x1 = tx * width // size, (tx + 1) * width // size
            acc, n = [0, 0, 0, 0], 0
            for y in range(y0, y1):
                row = rows[y]
                for x in range(x0, x1):
                    a = row[4 * x + 3]
                    # Colours weighted by their opacity, so transparent pixels
                    # leave no dark fringe.
                    acc[0] += row[4 * x] * a
                    acc[1] += row[4 * x + 1] * a
                    acc[2] += row[4 * x + 2] * a
                    acc[3] += a
                    n += 1
            alpha = acc[3]
            if alpha:
                line += bytes([acc[0] // alpha, acc[1] // alpha, acc[2] // alpha, alpha // n])
            else:
                line += b"\0\0\0\0"
        out.append(line)
    return out


def write_png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(src, dst):
    width, height, rows = read_png(src)
    assert width == height == 256, "the logo must be 256x256"
    images = [write_png(s, rows if s == 256 else scale(width, rows, s)) for s in SIZES]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, png in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    open(dst, "wb").write(head + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
