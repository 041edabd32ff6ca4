#!/usr/bin/env python3
"""Turns the resources kept in res/ into what windres compiles for the Windows program.

    make_resources.py RES_DIR OUT_DIR

Writes into OUT_DIR:
  dialogs.rc   the dialog templates of res/*_dialog.json as DIALOGEX statements
  horvane.ico  the icon group from res/app_<size>.png (PNG images, every size there)
  logo.bmp     res/logo.dib with the file header a BITMAP statement wants
Files whose content would not change are left alone, so nothing rebuilds for nothing.
"""
import glob
import json
import os
import re
import struct
import sys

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


def icon_group(res_dir):
    """An .ico holding each res/app_<size>.png as it is (Vista and later read PNG images)."""
    images = []
    for path in glob.glob(os.path.join(res_dir, "app_*.png")):
        size = int(re.search(r"app_(\d+)\.png$", path).group(1))
        with open(path, "rb") as f:
            images.append((size, f.read()))
    images.sort()
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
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


if __name__ == "__main__":
    main()
