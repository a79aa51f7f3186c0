#!/usr/bin/env python3
"""Writes the hand-made ZIP archives of the archive tests into a folder.

Usage: make_fixtures.py OUTPUT_DIR

Ordinary entries go through Python's zipfile; the ones zipfile refuses to
write (a NUL in a name, encryption flags without encryption, AES data, cut
deflate streams) come from the small raw writer below.
"""
import struct
import sys
import warnings
import zipfile
import zlib
from pathlib import Path

UNIX = 3
MSDOS = 0


def info(name, mode=None, system=UNIX, attr=None, method=zipfile.ZIP_STORED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    zi.create_system = system
    zi.compress_type = method
    if attr is not None:
        zi.external_attr = attr
    elif mode is not None:
        zi.external_attr = mode << 16
    else:
        zi.external_attr = 0
    return zi


def write_zip(path, entries):
    """entries: (ZipInfo, bytes) pairs, written in order."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicated names are the point of some fixtures
        with zipfile.ZipFile(path, "w") as z:
            for zi, data in entries:
                z.writestr(zi, data)


def raw_zip(path, entries, zip64=False, comment=b""):
    """entries: dicts with name (bytes), payload (bytes as stored), and optional
    method, crc, size, flags, extra, system, attr. No compression is done here.
    With zip64 the central directory keeps sizes and offsets in ZIP64 records."""
    local = b""
    central = b""
    for e in entries:
        name, payload = e["name"], e["payload"]
        method = e.get("method", 0)
        crc = e.get("crc", zlib.crc32(payload))
        size = e.get("size", len(payload))
        flags = e.get("flags", 0)
        extra = e.get("extra", b"")
        made_by = (e.get("system", UNIX) << 8) | 45
        attr = e.get("attr", 0o100644 << 16)
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, flags, method, 0, 0x5821, crc, len(payload), size,
                             len(name), len(extra)) + name + extra + payload
        sizes = (len(payload), size, offset)
        if zip64:
            extra += struct.pack("<HHQQQ", 0x0001, 24, size, len(payload), offset)
            sizes = (0xFFFFFFFF,) * 3
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 45, flags, method, 0, 0x5821, crc,
                               sizes[0], sizes[1], len(name), len(extra), 0, 0, 0, attr, sizes[2]) + name + extra
    count, cd_size, cd_offset = len(entries), len(central), len(local)
    tail = b""
    if zip64:
        end64 = len(local) + len(central)
        tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
        tail += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        count, cd_size, cd_offset = 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, len(comment)) + comment
    Path(path).write_bytes(local + central + tail + eocd)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def local_data_offset(blob, index):
    """Offset of the data of the index-th local header, walking from the start."""
    pos = 0
    for _ in range(index + 1):
        assert blob[pos:pos + 4] == b"PK\x03\x04"
        csize, _, nlen, elen = struct.unpack_from("<IIHH", blob, pos + 18)
        data = pos + 30 + nlen + elen
        pos = data + csize
    return data


def central_header(blob, index):
    """Offset of the index-th central directory header."""
    pos = struct.unpack_from("<I", blob, len(blob) - 22 + 16)[0]
    for _ in range(index):
        nlen, elen, clen = struct.unpack_from("<HHH", blob, pos + 28)
        pos += 46 + nlen + elen + clen
    return pos


def patched(path, edit):
    blob = bytearray(Path(path).read_bytes())
    edit(blob)
    Path(path).write_bytes(bytes(blob))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    text = b"hello, archive\n"

    # Modes as the disk must show them after unpacking.
    write_zip(out / "modes.zip", [
        (info("run", 0o100755), b"#!/bin/sh\n"),
        (info("secret", 0o100400), text),
        (info("suid", 0o104755), text),
        (info("plain"), text),
        (info("locked/", 0o040500), b""),
        (info("locked/inner.txt", 0o100644), text),
        (info("zero/", 0o040000), b""),
        (info("zero/inner.txt", 0o100644), text),
        (info("sticky/", 0o043777), b""),
        (info("dos-readonly.txt", system=MSDOS, attr=0x21), text),
        (info("dos-file.txt", system=MSDOS, attr=0x20), text),
        (info("dosdir/", system=MSDOS, attr=0x10), b""),
        (info("other-system.txt", system=11, attr=0o100777 << 16), text),
    ])
    # zipfile gives entries without attributes 0o600; the archive must say nothing.
    patched(out / "modes.zip", lambda b: struct.pack_into("<I", b, central_header(b, 3) + 38, 0))

    # Names: deflated data, a name walking down and up, CP437 and UTF-8 names.
    write_zip(out / "names.zip", [
        (info("a/../b.txt", 0o100644, method=zipfile.ZIP_DEFLATED), text * 1000),
        (info("__MACOSX/._b.txt", 0o100644), b"resource fork"),
        (info("data/__MACOSX/kept.txt", 0o100644), text),
        (info("x\\..\\..\\y.txt", 0o100644), text),
        (info("./dot/./c.txt", 0o100644), text),
        (info("run", 0o100755), b"#!/bin/sh\n"),
    ])
    big = bytes(range(256)) * 4096  # 1 MiB, so damage is found only at its end
    raw_zip(out / "zip64.zip", [
        {"name": b"small.txt", "payload": text},
        {"name": b"big.bin", "payload": deflate(big), "method": 8, "crc": zlib.crc32(big), "size": len(big)},
    ], zip64=True)
    # A comment holding a second end record that leads nowhere.
    raw_zip(out / "comment.zip", [{"name": b"a.txt", "payload": text}],
            comment=b"see PK\x05\x06" + b"\xff" * 18 + b" for details")
    raw_zip(out / "encodings.zip", [
        {"name": b"caf\x82.txt", "payload": text},                      # CP437 e-acute
        {"name": "über.txt".encode(), "payload": text, "flags": 0x800},  # UTF-8 flag
    ])

    for name, entry in {
        "dotdot": b"../evil",
        "absolute": b"/tmp/karvo-absolute-evil",
        "deep-dotdot": b"a/b/../../../evil",
        "nul": b"safe\x00/../../evil",
    }.items():
        raw_zip(out / f"unsafe-{name}.zip", [{"name": b"ok.txt", "payload": text}, {"name": entry, "payload": text}])

    def link(name, target, system=UNIX):
        return info(name, 0o120777, system=system), target

    write_zip(out / "links.zip", [
        (info("lib/run.bin", 0o100755), b"#!/bin/sh\n"),
        link("bin/run", b"../lib/run.bin"),
        link("dangling", b"nowhere/at/all"),
        (info("replaced", 0o100644), b"a regular file first"),
        link("replaced", b"lib/run.bin"),
        link("nested/dir/up", b"../../lib"),
        (info("same.txt", 0o100644), b"first"),
        (info("same.txt", 0o100644), b"second"),
    ])
    for name, (entry, target) in {
        "up": ("l", b"../x"),
        "absolute": ("l", b"/etc/passwd"),
        "empty": ("l", b""),
        "nul": ("l", b"a\x00b"),
        "dot-start": ("./lib/libx.so", b"../../x"),
        "backslash": ("l", b"\\x"),
    }.items():
        write_zip(out / f"unsafe-link-{name}.zip", [(info("ok.txt", 0o100644), text), link(entry, target)])
    write_zip(out / "link-not-utf8.zip", [link("l", b"\xff\xfe")])

    # Links that each pass the per-link rule but together lead out of the folder.
    write_zip(out / "link-chain.zip", [
        link("d1/l", b".."),
        link("a", b"d1/l/.."),
        (info("run", 0o100755), b"#!/bin/sh\n"),
    ])
    # A link whose folder is another link: must never be created through it.
    write_zip(out / "link-under-link.zip", [
        link("d1/l", b".."),
        link("a", b"d1/l/.."),
        link("a/evil", b"owned"),
    ])
    # A link, then a file written "through" it.
    write_zip(out / "link-then-file.zip", [
        link("a", b"."),
        (info("a/x.txt", 0o100644), text),
    ])

    # A file and a folder of the same name, in both orders.
    write_zip(out / "file-then-folder.zip", [
        (info("a", 0o100644), text),
        (info("a/b.txt", 0o100644), text),
    ])
    write_zip(out / "folder-then-file.zip", [
        (info("a/", 0o040755), b""),
        (info("a", 0o100644), text),
    ])
    # An entry below the name of a link that a left-over folder may hold.
    write_zip(out / "under-planted-link.zip", [
        (info("a/x.txt", 0o100644), text),
        (info("run", 0o100755), b"#!/bin/sh\n"),
    ])

    # Links back to a folder that the search for the program has entered.
    write_zip(out / "link-loop-dot.zip", [link("l", b".")])
    write_zip(out / "link-loop-up.zip", [(info("a/", 0o040755), b""), link("a/l", b"..")])
    # What zipfile writes for an archive without entries: the end record alone.
    write_zip(out / "empty.zip", [])

    # A local header up front, and a directory without entries.
    Path(out / "no-entries.zip").write_bytes(b"PK\x03\x04" + bytes(26) +
                                             struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 30, 0))

    # Refusals of the reader.
    raw_zip(out / "encrypted-middle.zip", [
        {"name": b"a.txt", "payload": text},
        {"name": b"b.txt", "payload": text, "flags": 0x1},
        {"name": b"c.txt", "payload": text},
    ])
    raw_zip(out / "encrypted-macosx.zip", [
        {"name": b"__MACOSX/._a", "payload": text, "flags": 0x1},
        {"name": b"a.txt", "payload": text},
    ])
    raw_zip(out / "unsupported-macosx.zip", [
        {"name": b"__MACOSX/._a", "payload": text, "method": 14},
        {"name": b"a.txt", "payload": text},
    ])
    aes = lambda inner: struct.pack("<HHHH", 0x9901, 7, 2, 0x4541) + bytes([3]) + struct.pack("<H", inner)
    raw_zip(out / "aes-without-flag.zip", [
        {"name": b"a.txt", "payload": deflate(text), "method": 99, "crc": zlib.crc32(text), "size": len(text),
         "extra": aes(8)},
    ])
    raw_zip(out / "aes-with-flag.zip", [
        {"name": b"a.txt", "payload": deflate(text), "method": 99, "crc": zlib.crc32(text), "size": len(text),
         "extra": aes(8), "flags": 0x1},
    ])
    raw_zip(out / "aes-unsupported-inner.zip", [
        {"name": b"a.txt", "payload": text, "method": 99, "extra": aes(12)},
    ])

    raw_zip(out / "crc-stored.zip", [{"name": b"first.txt", "payload": text}, {"name": b"big.bin", "payload": big}])
    patched(out / "crc-stored.zip", lambda b: b.__setitem__(local_data_offset(b, 1) + 100,
                                                           b[local_data_offset(b, 1) + 100] ^ 0xFF))
    raw_zip(out / "crc-deflate.zip", [
        {"name": b"a.txt", "payload": deflate(text), "method": 8, "crc": zlib.crc32(text) ^ 1, "size": len(text)},
    ])
    raw_zip(out / "corrupt-deflate.zip", [
        # BFINAL=1 with the reserved block type 11.
        {"name": b"a.txt", "payload": b"\x07" + b"\x00" * 15, "method": 8, "crc": 0, "size": 16},
    ])
    stream = deflate(big)
    raw_zip(out / "cut-deflate.zip", [
        {"name": b"a.bin", "payload": stream[:len(stream) // 2], "method": 8, "crc": zlib.crc32(big),
         "size": len(big)},
    ])
    short = deflate(text * 1000)
    raw_zip(out / "cut-deflate-small.zip", [
        {"name": b"a.txt", "payload": short[:len(short) // 2], "method": 8, "crc": zlib.crc32(text * 1000),
         "size": len(text) * 1000},
    ])
    # The directory understates the size; the data and its CRC are right.
    raw_zip(out / "size-understated.zip", [
        {"name": b"a.txt", "payload": short, "method": 8, "crc": zlib.crc32(text * 1000), "size": 100},
    ])
    raw_zip(out / "bad-local-header.zip", [{"name": b"a.txt", "payload": text}, {"name": b"b.txt", "payload": text}])
    patched(out / "bad-local-header.zip", lambda b: b.__setitem__(slice(local_data_offset(b, 1) - 35,
                                                                     local_data_offset(b, 1) - 31), b"PK\x07\x08"))
    raw_zip(out / "truncated.zip", [{"name": b"a.txt", "payload": big}])
    patched(out / "truncated.zip", lambda b: b.__delitem__(slice(len(b) // 2, None)))
    # The local header lies beyond the end of the file.
    raw_zip(out / "header-past-end.zip", [{"name": b"a.txt", "payload": text}])
    patched(out / "header-past-end.zip", lambda b: struct.pack_into("<I", b, central_header(b, 0) + 42, 0x7FFFFFF0))


if __name__ == "__main__":
    main(sys.argv[1])
