#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the resources kept in res/ into what windres compiles for the Windows program.

    make_resources.py RES_DIR OUT_DIR

Writes into OUT_DIR:
  dialogs.rc   the dialog templates of res/*_dialog.json as DIALOGEX statements
  horvane.ico  the icon group from res/app_<size>.png (every size there)
  logo.bmp     res/logo.dib with the file header a BITMAP statement wants
  logo_<pixels>.bmp
               the logo's transparent pictures for the screen, res/logo_<pixels>.png, as
               32-bit bitmaps with their alpha (not premultiplied), bottom-up
Files whose content would not change are left alone, so nothing rebuilds for nothing.
"""
import glob
import json
import os
import re
import struct
import sys
import zlib

# The handheld's OK button in the title bar has no desktop counterpart; there the title
# bar's close box (with the system menu) closes the window, which can also be moved,
# sized and minimised like any desktop window.
WS_EX_CAPTIONOKBTN = 0x80000000
DESKTOP_FRAME = 0x00080000 | 0x00040000 | 0x00020000  # WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX


def rc_string(text):
    return '"' + text.replace('"', '""') + '"'


def number(value):
    return int(value, 0) if isinstance(value, str) else int(value)


def dialog_rc(template):
    style = number(template["style"])
    ex_style = number(template["exStyle"])
    if ex_style & WS_EX_CAPTIONOKBTN:
        ex_style &= ~WS_EX_CAPTIONOKBTN
        style |= DESKTOP_FRAME
    x, y, cx, cy = template["rect"]
    lines = [
        "// %s, from res/ (generated)" % template["name"],
        "%d DIALOGEX %d, %d, %d, %d" % (template["template"], x, y, cx, cy),
        "STYLE 0x%08X" % style,
        "EXSTYLE 0x%08X" % ex_style,
        "CAPTION %s" % rc_string(template["caption"]),
        # Weight, italic and the character set 1 (the default) of the dialog font.
        "FONT %d, %s, 0, 0, 0x1" % (template["font"]["points"], rc_string(template["font"]["face"])),
        "BEGIN",
    ]
    for control in template["controls"]:
        text = control["text"]
        text = str(text) if isinstance(text, int) else rc_string(text)  # a number: a resource
        cx_, cy_, w, h = control["rect"]
        lines.append("  CONTROL %s, %d, %s, 0x%08X, %d, %d, %d, %d" % (
            text, control["id"], rc_string(control["class"]), number(control["style"]),
            cx_, cy_, w, h))
    lines.append("END")
    return "\n".join(lines) + "\n"


def png_rgba(png):
    """Width, height and the RGBA rows of an 8-bit RGBA, non-interlaced PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(png):
        length, kind = struct.unpack_from(">I4s", png, pos)
        chunk = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert (depth, colour, interlace) == (8, 6, 0), "8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride, rows, previous = width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def icon_image(png):
    """A 32-bit icon image: BITMAPINFOHEADER, BGRA rows bottom-up, an empty AND mask."""
    width, height, rows = png_rgba(png)
    pixels = b"".join(bytes(b for i in range(0, len(row), 4)
                            for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    mask = b"\0" * (((width + 31) // 32) * 4 * height)
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def icon_group(res_dir):
    """An .ico of every res/app_<size>.png: 32-bit bitmaps, and the 256-pixel one as PNG."""
    images = []
    for path in glob.glob(os.path.join(res_dir, "app_*.png")):
        size = int(re.search(r"app_(\d+)\.png$", path).group(1))
        with open(path, "rb") as f:
            png = f.read()
        images.append((size, png if size >= 256 else icon_image(png)))
    images.sort()
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def bitmap_file(res_dir):
    """BITMAPFILEHEADER in front of the DIB: its pixels follow the header and colour table."""
    with open(os.path.join(res_dir, "logo.dib"), "rb") as f:
        dib = f.read()
    header_size, = struct.unpack_from("<I", dib, 0)
    bit_count, = struct.unpack_from("<H", dib, 14)
    colours_used, = struct.unpack_from("<I", dib, 32)
    colours = colours_used or (1 << bit_count if bit_count <= 8 else 0)
    pixels_at = 14 + header_size + 4 * colours
    return struct.pack("<2sIHHI", b"BM", 14 + len(dib), 0, 0, pixels_at) + dib


def alpha_bitmap_file(png):
    """A 32-bit BGRA bitmap file of an RGBA PNG, rows bottom-up as a DIB has them."""
    width, height, rows = png_rgba(png)
    pixels = b"".join(bytes(b for i in range(0, len(row), 4)
                            for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    return struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0,
                       14 + len(header)) + header + pixels


def write_if_changed(path, content):
    if isinstance(content, str):
        content = content.encode("utf-8")
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == content:
                return
    with open(path, "wb") as f:
        f.write(content)


def main():
    res_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    dialogs = ""
    for path in sorted(glob.glob(os.path.join(res_dir, "*_dialog.json"))):
        with open(path, encoding="utf-8") as f:
            dialogs += dialog_rc(json.load(f)) + "\n"
    write_if_changed(os.path.join(out_dir, "dialogs.rc"), dialogs)
    write_if_changed(os.path.join(out_dir, "horvane.ico"), icon_group(res_dir))
    write_if_changed(os.path.join(out_dir, "logo.bmp"), bitmap_file(res_dir))
    for path in glob.glob(os.path.join(res_dir, "logo_*.png")):
        with open(path, "rb") as f:
            picture = alpha_bitmap_file(f.read())
        name = os.path.splitext(os.path.basename(path))[0] + ".bmp"
        write_if_changed(os.path.join(out_dir, name), picture)


if __name__ == "__main__":
    main()
