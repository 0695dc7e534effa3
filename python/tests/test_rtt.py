"""The RTT reader against a fake target memory: search, ring buffers with
wrap, a block lost and found again."""

from __future__ import annotations

import struct
from typing import List, Tuple

import pytest

from zolvix.rtt import NoChannel, Rtt, RttLost, RttNotFound, find_block, make_id

BASE = 0x20000000
ID = make_id()


class FakeMemory:
    """RAM at BASE; the reads are kept (address, length)."""

    def __init__(self, size: int = 0x4000) -> None:
        self.ram = bytearray(size)
        self.reads: List[Tuple[int, int]] = []

    def read_memory(self, address: int, length: int) -> bytes:
        assert BASE <= address and address + length <= BASE + len(self.ram), \
            "read outside RAM: 0x%08x+%d" % (address, length)
        self.reads.append((address, length))
        return bytes(self.ram[address - BASE:address - BASE + length])

    def write_memory(self, address: int, data: bytes) -> None:
        self.ram[address - BASE:address - BASE + len(data)] = data

    def u32(self, address: int) -> int:
        return int(struct.unpack_from("<I", self.ram, address - BASE)[0])


def put_block(mem: FakeMemory, at: int, up_size: int = 16, down_size: int = 8,
              up_count: int = 1) -> Tuple[int, int]:
    """A control block at `at` with one up and one down buffer; returns the
    buffers' addresses."""
    up, down = at + 0x100, at + 0x200
    header = ID + struct.pack("<II", up_count, 1)
    descs = struct.pack("<6I", 0, up, up_size, 0, 0, 0) + struct.pack("<6I", 0, down, down_size,
                                                                        0, 0, 0)
    mem.write_memory(at, header + descs)
    return up, down


def set_offsets(mem: FakeMemory, block: int, index: int, write: int, read: int) -> None:
    mem.write_memory(block + 24 + 24 * index + 12, struct.pack("<II", write, read))


@pytest.mark.parametrize("at, chunk", [
    (BASE + 0x1000 - 5, 0x1000),   # ID cut by the boundary of the first read
    (BASE + 0x40 - 15, 0x40),      # all but its last byte in the first read
    (BASE + 0x40 - 1, 0x40),       # only its first byte in the first read
    (BASE, 0x40),                  # at the very start of the range
    (BASE + 0x2000 - 48 - 24, 0x1000),  # the last believable spot in the range
])
def test_search_finds_block_across_read_boundaries(at: int, chunk: int) -> None:
    mem = FakeMemory()
    put_block(mem, at)
    block = find_block(mem, ID, BASE, 0x2000, chunk)
    assert block is not None and block.address == at
    assert max(length for _, length in mem.reads) <= chunk


def test_search_passes_over_a_copy_of_the_id_without_a_believable_shape() -> None:
    mem = FakeMemory()
    mem.write_memory(BASE + 0x10, ID + struct.pack("<II", 0, 0))   # no up buffer
    mem.write_memory(BASE + 0x40, ID + struct.pack("<II", 99, 1))  # too many
    put_block(mem, BASE + 0x800)
    assert find_block(mem, ID, BASE, 0x2000, 0x100).address == BASE + 0x800
    assert find_block(mem, make_id("OTHER"), BASE, 0x2000) is None
    with pytest.raises(RttNotFound):
        Rtt(mem, search=(BASE, 0x700)).find()


def test_up_buffer_read_with_wrap_frees_what_it_read() -> None:
    mem = FakeMemory()
    up, _ = put_block(mem, BASE + 0x800, up_size=16)
    rtt = Rtt(mem, address=BASE + 0x800)
    assert rtt.read() == b""
    # 6 bytes from offset 12 to the end and on from the start.
    mem.write_memory(up, b"GH" + b"?" * 10 + b"ABCD")
    set_offsets(mem, BASE + 0x800, 0, write=2, read=12)
    assert rtt.read() == b"ABCDGH"
    assert mem.u32(BASE + 0x800 + 24 + 16) == 2
    assert rtt.read() == b""
    set_offsets(mem, BASE + 0x800, 0, write=6, read=2)
    mem.write_memory(up + 2, b"1234")
    assert rtt.read(max_bytes=3) == b"123"
    assert rtt.read() == b"4"
    with pytest.raises(NoChannel):
        rtt.read(1)


def test_down_buffer_write_wraps_and_keeps_one_byte_free() -> None:
    mem = FakeMemory()
    _, down = put_block(mem, BASE + 0x800, down_size=8)
    rtt = Rtt(mem, address=BASE + 0x800)
    set_offsets(mem, BASE + 0x800, 1, write=6, read=3)
    # Free: 8 - 3 - 1 = 4 bytes: offsets 6, 7, 0, 1.
    assert rtt.write(b"wxyz!") == 4
    assert bytes(mem.ram[down - BASE:down - BASE + 8])[:2] == b"yz"
    assert bytes(mem.ram[down - BASE + 6:down - BASE + 8]) == b"wx"
    assert mem.u32(BASE + 0x800 + 48 + 12) == 2
    assert rtt.write(b"more") == 0


def test_lost_block_is_reported_and_found_again_elsewhere() -> None:
    mem = FakeMemory()
    up, _ = put_block(mem, BASE + 0x100)
    rtt = Rtt(mem, search=(BASE, 0x2000))
    assert rtt.find().address == BASE + 0x100
    # The program was reset and its new build keeps the block elsewhere.
    mem.ram[:] = bytes(len(mem.ram))
    with pytest.raises(RttLost):
        rtt.read()
    assert rtt.poll() == b""
    up, _ = put_block(mem, BASE + 0x1800)
    mem.write_memory(up, b"again\n")
    set_offsets(mem, BASE + 0x1800, 0, write=6, read=0)
    assert rtt.poll() == b"again\n"
    assert rtt.block is not None and rtt.block.address == BASE + 0x1800


def test_damaged_descriptor_reads_as_lost() -> None:
    mem = FakeMemory()
    put_block(mem, BASE + 0x100)
    rtt = Rtt(mem, address=BASE + 0x100)
    set_offsets(mem, BASE + 0x100, 0, write=16, read=0)   # offset past the end
    with pytest.raises(RttLost):
        rtt.read()
