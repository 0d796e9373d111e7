#!/usr/bin/python3
"""Draws the desktop program's own pictures (8-bit RGBA PNG) into kestrun-ui/data/pictures.

The PNGs are committed, so a build never runs this; run it only to change the pictures. Shapes are
sampled 4x4 per pixel for smooth edges.
"""
import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "kestrun-ui" / "data" / "pictures"


def png(path, size, colour_at):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(4):
                for sx in range(4):
                    u = (x + (sx + 0.5) / 4) / size
                    v = (y + (sy + 0.5) / 4) / size
                    r, g, b, a = colour_at(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / 16
            if alpha > 0:
                rows += bytes(round(acc[i] / acc[3]) for i in range(3))
            else:
                rows += b"\0\0\0"
            rows.append(round(alpha * 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def in_cloud(u, v):
    # Two round puffs over a rounded base, in a unit square.
    if (u - 0.36) ** 2 + (v - 0.52) ** 2 < 0.17 ** 2:
        return True
    if (u - 0.62) ** 2 + (v - 0.44) ** 2 < 0.22 ** 2:
        return True
    return in_round_rect(u, v, 0.14, 0.50, 0.86, 0.76, 0.13)


def in_round_rect(u, v, x0, y0, x1, y1, radius):
    cx = min(max(u, x0 + radius), x1 - radius)
    cy = min(max(v, y0 + radius), y1 - radius)
    return x0 <= u <= x1 and y0 <= v <= y1 and (u - cx) ** 2 + (v - cy) ** 2 <= radius ** 2


def brand(u, v):
    if in_cloud(u, v):
        return (*hexrgb("#00c2e8"), 1.0)
    if in_round_rect(u, v, 0.03, 0.03, 0.97, 0.97, 0.2):
        return (*hexrgb("#0d2137"), 1.0)
    return (0, 0, 0, 0.0)


def google_drive(u, v):
    if not in_cloud(u, v):
        return (0, 0, 0, 0.0)
    band = "#0F9D58" if v < 0.5 else "#F4B400" if v < 0.64 else "#4285F4"
    return (*hexrgb(band), 1.0)


def onedrive(u, v):
    if not in_cloud(u, v):
        return (0, 0, 0, 0.0)
    light = (u - 0.62) ** 2 + (v - 0.40) ** 2 < 0.15 ** 2
    return (*hexrgb("#28A8EA" if light else "#0364B8"), 1.0)


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    png(OUT / "brand-logo.png", 48, brand)
    png(OUT / "google-drive.png", 48, google_drive)
    png(OUT / "onedrive.png", 48, onedrive)
    png(OUT / "tray-icon.png", 64, brand)
