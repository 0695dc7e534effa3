"""Reply lines, device records, addresses and the splitting of transfers,
apart from any server."""

import struct

import pytest

import zolvix
from zolvix.connection import MAX_READ_REQUEST, MAX_WRITE_REQUEST, _pieces
from zolvix.replies import parse_device_info, parse_reply_line


@pytest.mark.parametrize("line, fmt, fields", [
    ("1 0 c0de000f\n", "1 %d %x", [0, 0xC0DE000F]),
    ("1 -4 0\n", "1 %d %x", [-4, 0]),
    ("1 0 3.301007\n", "1 %d %f", [0, 3.301007]),
    ("1 0 V2J28S5 2 28 5 483 3748\n", "1 %d %s %d %d %d %x %x",
     [0, "V2J28S5", 2, 28, 5, 0x483, 0x3748]),
    ("1 0 0\n", "1 %d 0", [0]),
    ("1\n", "1", []),
    ("1 c72ee3b1 483 3748 EMU PROBE\n", "1 %x %x %x %r", [0xC72EE3B1, 0x483, 0x3748, "EMU PROBE"]),
    ("1 4294967295\n", "1 %u", [4294967295]),
])
def test_reply_line_of_the_exact_shape_gives_its_fields(line, fmt, fields):
    assert parse_reply_line(line, fmt) == fields


@pytest.mark.parametrize("line, fmt", [
    ("1 0 c0de000f", "1 %d %x"),          # no line feed
    ("1 0 c0de000f\n\n", "1 %d %x"),      # two lines
    ("1 0\n", "1 %d %x"),                 # a field missing
    ("1 0 5 6\n", "1 %d %x"),             # a field too many
    ("1  0 5\n", "1 %d %x"),              # two blanks
    ("1 0 C0DE\n", "1 %d %x"),            # upper-case hexadecimal
    ("1 0 0x10\n", "1 %d %x"),            # prefix
    ("1 0 123456789\n", "1 %d %x"),       # more than 32 bits
    ("1 +1 5\n", "1 %d %x"),
    ("1 01 5\n", "1 %d %x"),
    ("1 -0 5\n", "1 %d %x"),
    ("1 2147483648 5\n", "1 %d %x"),      # beyond a signed 32-bit value
    ("1 0 3.30\n", "1 %d %f"),            # not six decimals
    ("0 0 5\n", "1 %d %x"),               # literal differs
    ("1 0 1\n", "1 %d 0"),
])
def test_reply_line_of_another_shape_is_rejected(line, fmt):
    assert parse_reply_line(line, fmt) is None


def test_device_record_is_read_up_to_the_zero_byte_of_its_serial():
    record = struct.pack("<I32sHHB", 0xC72EE3B1, b"ABC\0junk", 0x0483, 0x3748, 0)
    info = parse_device_info(record)
    assert (info.probe_id, info.serial, info.vendor_id, info.product_id) == (
        0xC72EE3B1, "ABC", 0x0483, 0x3748)
    assert parse_device_info(record[:40]) is None


@pytest.mark.parametrize("text, address", [
    ("localhost:1234", zolvix.Address("localhost", 1234)),
    ("10.0.0.2", zolvix.Address("10.0.0.2", 7184)),
    (":9000", zolvix.Address("127.0.0.1", 9000)),
    ("[::1]:9000", zolvix.Address("::1", 9000)),
    ("", None), ("host:", None), ("host:0", None), ("host:65536", None), ("host:x", None),
    ("::1", None), ("[::1", None), ("[::1]9000", None), ("host:-1", None),
])
def test_server_address(text, address):
    assert zolvix.parse_address(text) == address


def test_malformed_server_variable_is_a_usage_error(monkeypatch):
    monkeypatch.setenv("ZOLVIX_SERVER", "host:port")
    with pytest.raises(zolvix.UsageError, match="ZOLVIX_SERVER"):
        zolvix.default_address()


@pytest.mark.parametrize("address, length", [
    (0x20000000, 0), (0x20000000, 3), (0x20000001, 2), (0x20000003, 9),
    (0x20000002, 1 << 20), (0x20000000, MAX_READ_REQUEST * 2 + 5),
])
@pytest.mark.parametrize("chunk", [MAX_READ_REQUEST, MAX_WRITE_REQUEST])
def test_transfer_is_cut_into_aligned_word_pieces_within_the_limit(address, length, chunk):
    pieces = _pieces(address, length, chunk)
    at = 0
    for offset, size, count in pieces:
        assert offset == at
        assert size * count <= chunk and count > 0
        if size == 4:
            assert (address + offset) % 4 == 0
        at += size * count
    assert at == length
    # Bytes only where words cannot go: an unaligned head and a short tail.
    assert sum(size * count for _, size, count in pieces if size == 1) < 7
