#!/usr/bin/env python3
"""Writes the deep archives of the install tests into a folder.

Usage: make_deep_archives.py OUTPUT_DIR

- escape-1.zip: about 1,100 folders deep, a link d/l -> ".." and a link e
  whose target climbs through d/l ten times and then out of the staging
  folder, the game folder and the games folder to the data root's "canary".
  Each link passes the per-link rule; together they lead out.
- escape-2.zip: the same folders, with a file written below "e".
- deep.zip: 1,500 levels, one 6-byte file on each, a link at the bottom.
- long-launch.zip: its one program 2,100 folders deep, where no path reaches.
"""
import sys
import zipfile
from pathlib import Path

ESCAPE_DEPTH = 1100
DEEP_LEVELS = 1500
LONG_LAUNCH_DEPTH = 2100


def entry(name, mode):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    zi.create_system = 3
    zi.external_attr = mode << 16
    return zi


def write(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for name, mode, data in entries:
            z.writestr(entry(name, mode), data)


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    program = ("run", 0o100755, b"#!/bin/sh\n")
    deep = "a/" * ESCAPE_DEPTH
    # A folder entry half-way down, as archivers write them: no single entry
    # then asks for more than a thousand missing folders at once.
    halfway = ("a/" * (ESCAPE_DEPTH // 2), 0o040755, b"")
    # From the deepest folder: ESCAPE_DEPTH levels to the staging folder, then
    # the game folder, the games folder and the data root.
    climb = "d/l/" * 10 + "../" * (ESCAPE_DEPTH + 3) + "canary"
    write(out / "escape-1.zip", [
        program,
        halfway,
        (deep + "d/l", 0o120777, b".."),
        (deep + "e", 0o120777, climb.encode()),
    ])
    write(out / "escape-2.zip", [program, halfway, (deep + "e/owned.txt", 0o100644, b"owned\n")])
    write(out / "deep.zip", [program] + [("a/" * level + "f", 0o100644, b"level\n") for level in range(DEEP_LEVELS)] +
          [("a/" * (DEEP_LEVELS - 1) + "up", 0o120777, b"..")])
    write(out / "long-launch.zip", [("a/" * LONG_LAUNCH_DEPTH + "Game.x86_64", 0o100644, b"#!/bin/sh\n")])
    write(out / "link-launch.zip", [
        ("a/" * LONG_LAUNCH_DEPTH + "Game.x86_64", 0o100755, b"#!/bin/sh\n"),
        ("b", 0o120777, ("a/" * 1500).rstrip("/").encode()),
        ("a/" * 1500 + "c", 0o120777, ("a/" * (LONG_LAUNCH_DEPTH - 1500)).rstrip("/").encode()),
        ("run", 0o120777, b"b/c/Game.x86_64"),
    ])


if __name__ == "__main__":
    main(sys.argv[1])
