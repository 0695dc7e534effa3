"""Reply parsing apart from any socket: reply lines against their formats,
the binary device-information record, server addresses."""

from __future__ import annotations

import re
import struct
from dataclasses import dataclass
from typing import List, Optional, Union

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 7184
# Environment variable that overrides the default server ("HOST:PORT").
SERVER_ENVIRONMENT = "ZOLVIX_SERVER"

DEVICE_INFO_SIZE = 41

Field = Union[int, float, str]

_DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)\Z")
_UNSIGNED = re.compile(r"(0|[1-9][0-9]*)\Z")
_HEX = re.compile(r"(0|[1-9a-f][0-9a-f]{0,7})\Z")
_REAL = re.compile(r"-?[0-9]+\.[0-9]{6}\Z")


def _match_field(element: str, token: str) -> Optional[Field]:
    if element == "%d":
        if not _DECIMAL.match(token) or token == "-0":
            return None
        value = int(token)
        return value if -2**31 <= value < 2**31 else None
    if element == "%u":
        if not _UNSIGNED.match(token):
            return None
        value = int(token)
        return value if value < 2**32 else None
    if element == "%x":
        return int(token, 16) if _HEX.match(token) else None
    if element == "%f":
        return float(token) if _REAL.match(token) else None
    if element == "%s":
        return token
    return None


def parse_reply_line(line: str, fmt: str) -> Optional[List[Field]]:
    """The fields of a reply line that has exactly the shape of ``fmt``, or
    None. The line ends with one line feed after its last field; fields are
    separated by one blank. Format elements, separated by one blank: a literal
    word that must appear as it is; ``%d`` a signed 32-bit decimal; ``%u`` an
    unsigned 32-bit decimal; ``%x`` an unsigned 32-bit lower-case hexadecimal;
    ``%f`` a decimal with six decimals; ``%s`` a word without blanks (may be
    empty); ``%r`` the rest of the line (last only)."""
    if not line.endswith("\n") or "\n" in line[:-1]:
        return None
    line = line[:-1]
    elements = fmt.split(" ") if fmt else []
    fields: List[Field] = []
    pos = 0
    for i, element in enumerate(elements):
        if i > 0:
            if pos >= len(line) or line[pos] != " ":
                return None
            pos += 1
        if element == "%r":
            if i != len(elements) - 1:
                return None
            fields.append(line[pos:])
            pos = len(line)
            break
        end = line.find(" ", pos)
        if end < 0:
            end = len(line)
        token = line[pos:end]
        if len(element) >= 2 and element[0] == "%":
            value = _match_field(element, token)
            if value is None:
                return None
            fields.append(value)
        elif token != element:
            return None
        pos = end
    if pos != len(line):
        return None
    return fields


@dataclass(frozen=True)
class DeviceInfo:
    """The binary device-information record of a probe."""
    probe_id: int
    serial: str
    vendor_id: int
    product_id: int


def parse_device_info(record: bytes) -> Optional[DeviceInfo]:
    """The 41-byte record (fewer bytes: None)."""
    if len(record) < DEVICE_INFO_SIZE:
        return None
    probe_id, serial, vendor_id, product_id = struct.unpack_from("<I32sHH", record)
    serial = serial.split(b"\0", 1)[0].decode("latin-1")
    return DeviceInfo(probe_id, serial, vendor_id, product_id)


@dataclass(frozen=True)
class Address:
    """Where a server listens."""
    host: str = DEFAULT_HOST
    port: int = DEFAULT_PORT

    def __str__(self) -> str:
        if ":" in self.host:
            return "[%s]:%d" % (self.host, self.port)
        return "%s:%d" % (self.host, self.port)


def parse_address(text: str) -> Optional[Address]:
    """``HOST:PORT``, ``HOST``, ``:PORT`` or ``[V6ADDR]:PORT``; None when
    malformed (nothing given, a port outside 1..65535, a bare IPv6 address)."""
    host, port = text, ""
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            return None
        host, rest = text[1:close], text[close + 1:]
        if rest:
            if not rest.startswith(":") or len(rest) == 1:
                return None
            port = rest[1:]
    elif ":" in text:
        if text.count(":") > 1:
            return None
        host, port = text.split(":")
        if not port:
            return None
    if not host and not port:
        return None
    if port:
        if not _UNSIGNED.match(port) or not 1 <= int(port) <= 65535:
            return None
    return Address(host or DEFAULT_HOST, int(port) if port else DEFAULT_PORT)
