"""Program images to load into a target: ELF (its PT_LOAD segments at their
physical addresses), Intel HEX, and raw binary at a given address. Each
becomes a list of (address, data) pieces."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Optional, Tuple, Union

from .errors import UsageError

Piece = Tuple[int, bytes]
_PT_LOAD = 1


def parse_elf(data: bytes, name: str = "image") -> List[Piece]:
    """The loadable segments of a 32-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or len(data) < 52:
        raise UsageError("%s: not an ELF file" % name)
    if data[4] != 1 or data[5] != 1:
        raise UsageError("%s: not a 32-bit little-endian ELF file" % name)
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    pieces: List[Piece] = []
    try:
        for i in range(phnum):
            p_type, p_offset, _, p_paddr, p_filesz = struct.unpack_from(
                "<5I", data, phoff + i * phentsize)
            if p_type != _PT_LOAD or p_filesz == 0:
                continue
            if p_offset + p_filesz > len(data):
                raise UsageError("%s: segment %d runs past the end of the file" % (name, i))
            pieces.append((p_paddr, data[p_offset:p_offset + p_filesz]))
    except struct.error as error:
        raise UsageError("%s: damaged ELF file (%s)" % (name, error)) from error
    return sorted(pieces)


def parse_ihex(text: str, name: str = "image") -> List[Piece]:
    """The data records of an Intel HEX file, joined where they follow one
    another."""
    pieces: List[Piece] = []
    base = 0
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        try:
            if not line.startswith(":"):
                raise ValueError("not a record")
            record = bytes.fromhex(line[1:])
            if len(record) < 5 or len(record) != record[0] + 5:
                raise ValueError("wrong length")
            if sum(record) & 0xFF:
                raise ValueError("bad checksum")
        except ValueError as error:
            raise UsageError("%s line %d: %s" % (name, number, error)) from error
        kind, payload = record[3], record[4:-1]
        if kind == 0:
            address = base + (record[1] << 8 | record[2])
            if pieces and pieces[-1][0] + len(pieces[-1][1]) == address:
                pieces[-1] = (pieces[-1][0], pieces[-1][1] + payload)
            else:
                pieces.append((address, payload))
        elif kind == 1:
            break
        elif kind == 2:
            base = int.from_bytes(payload, "big") << 4
        elif kind == 4:
            base = int.from_bytes(payload, "big") << 16
    return sorted(pieces)


def read_image(path: Union[str, Path], address: Optional[int] = None) -> List[Piece]:
    """The pieces of the file: ELF by its magic number, Intel HEX by a
    ".hex" or ".ihex" name, else raw binary at `address`."""
    path = Path(path)
    data = path.read_bytes()
    if data[:4] == b"\x7fELF":
        return parse_elf(data, str(path))
    if path.suffix.lower() in (".hex", ".ihex"):
        return parse_ihex(data.decode("ascii", "replace"), str(path))
    if address is None:
        raise UsageError("%s: a raw binary needs a load address" % path)
    return [(address, data)]
