"""Screenshot of the whole X screen (window decorations and menu included):
xwd's dump turned into a PNG with the standard library only."""
import struct
import subprocess
import zlib


def _png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screen_png(display_env=None, window=None):
    """The whole screen, or one window (an X id) such as a dialog the root dump misses."""
    width, height, rows = screen_rows(display_env, window)
    return _png(width, height, rows)


def screen_rows(display_env=None, window=None):
    """(width, height, rows of RGB bytes) of the screen or one window."""
    dump = subprocess.run(["xwd", "-silent", *(["-id", str(window)] if window else ["-root"])],
                          capture_output=True, check=True, timeout=30, env=display_env).stdout
    fields = struct.unpack(">25I", dump[:100])
    header_size, _, _, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32) or depth < 24:
        raise ValueError(f"unsupported xwd format: depth {depth}, {bits_per_pixel} bits per pixel")
    step = bits_per_pixel // 8
    # Offsets of red, green and blue within one pixel.
    r, g, b = (2, 1, 0) if byte_order == 0 else ((1, 2, 3) if step == 4 else (0, 1, 2))
    pixels = dump[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[r::step], line[g::step], line[b::step]
        rows.append(bytes(rgb))
    return width, height, rows
