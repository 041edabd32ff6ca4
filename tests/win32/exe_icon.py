#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that a Windows program shows the given icon: the first icon group among its
resources (the one Explorer and the list of installed programs show) holds exactly the
images of the .ico file, or of the other program's first icon group, byte for byte.

    exe_icon.py PROGRAM.exe ICON.ico|OTHER.exe

Status 0 when it does; 1, with what the program holds instead, when it does not.
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON = 3, 14


class Resources:
    """The resource tree of a PE file (32- or 64-bit), read from its resource section."""

    def __init__(self, data):
        self.data = data
        pe, = struct.unpack_from("<I", data, 0x3C)
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        directories = optional + (112 if magic == 0x20B else 96)
        self.root_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((rva, max(size, raw_size), raw))
        self.root = self.offset(self.root_rva)

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x is in no section" % rva)

    def entries(self, directory):
        """(id, or None for a named entry; whether it is a subdirectory; its offset)."""
        named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
            yield (None if name & 0x80000000 else name, bool(target & 0x80000000),
                   self.root + (target & 0x7FFFFFFF))

    def first_data(self, directory):
        """The data of the first language under a resource's directory."""
        for _, is_directory, target in self.entries(directory):
            if is_directory:
                return self.first_data(target)
            rva, size = struct.unpack_from("<II", self.data, target)
            return self.data[self.offset(rva):self.offset(rva) + size]
        return None

    def of_type(self, kind):
        """Every resource of a type by id, in the directory's order."""
        for name, _, target in self.entries(self.root):
            if name == kind:
                return {entry_id: self.first_data(sub) for entry_id, _, sub in self.entries(target)}
        return {}


def group_images(program):
    """The images of the program's first icon group as (width, height, bytes)."""
    resources = Resources(program)
    groups = resources.of_type(RT_GROUP_ICON)
    if not groups:
        return []
    group = next(iter(groups.values()))
    icons = resources.of_type(RT_ICON)
    _, _, count = struct.unpack_from("<HHH", group, 0)
    images = []
    for i in range(count):
        width, height, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images.append((width or 256, height or 256, icons.get(icon_id)))
    return images


def file_images(icon):
    _, _, count = struct.unpack_from("<HHH", icon, 0)
    images = []
    for i in range(count):
        width, height, _, _, _, _, size, at = struct.unpack_from("<BBBBHHII", icon, 6 + 16 * i)
        images.append((width or 256, height or 256, icon[at:at + size]))
    return images


def main():
    with open(sys.argv[1], "rb") as f:
        program = f.read()
    with open(sys.argv[2], "rb") as f:
        icon = f.read()  # an .ico file, or a program
    wanted = sorted(group_images(icon) if icon[:2] == b"MZ" else file_images(icon))
    shown = sorted(group_images(program))
    if shown == wanted:
        return 0
    print("%s shows %s, not %s" % (
        sys.argv[1], [(w, h, len(b or b"")) for w, h, b in shown],
        [(w, h, len(b)) for w, h, b in wanted]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
