#!/usr/bin/env python3
# Packs PNG pictures into one Windows icon file, each picture as it is (PNG entries, which every
# Windows since Vista reads at any size): make_ico.py OUT.ico IN.png...
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"make_ico: {name} is not a PNG picture")
    width, height = struct.unpack(">II", data[16:24])
    if not (0 < width <= 256 and 0 < height <= 256):
        sys.exit(f"make_ico: {name} is {width} x {height}; an icon is at most 256 x 256")
    return width, height


def main(out, names):
    pictures = []
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        pictures.append((png_size(data, name), data))
    # Largest first: the order in which the shell offers them.
    pictures.sort(key=lambda p: -p[0][0])
    header = struct.pack("<HHH", 0, 1, len(pictures))
    directory = b""
    offset = 6 + 16 * len(pictures)
    for (width, height), data in pictures:
        # A size of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + directory + b"".join(data for _, data in pictures))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: make_ico.py OUT.ico IN.png...")
    main(sys.argv[1], sys.argv[2:])
