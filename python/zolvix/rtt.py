"""RTT: ring buffers in target RAM that a program writes and the host reads
through the probe while the core runs.

The control block, little-endian, word aligned::

    0   ID text, 16 bytes ("ZOLVIX RTT" padded with zero bytes)
    16  number of up buffers (target to host)
    20  number of down buffers (host to target)
    24  the up buffers, then the down buffers, 24 bytes each:
        name pointer, buffer pointer, size, write offset, read offset, flags

The program writes at the write offset of an up buffer and the host reads at
its read offset; for a down buffer the roles swap. One byte stays free so
that equal offsets mean empty.

Nothing of a buffer is kept between calls but the block's address: every
read takes the offsets from the target, so a program that rebuilt its block
after a reset is read correctly. A block whose ID or shape is gone raises
RttLost; Rtt.find() looks for it again.

Memory is reached through any object with ``read_memory(address, length)``
and ``write_memory(address, data)``, such as a Probe.
"""

from __future__ import annotations

import struct
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Optional, Protocol, Tuple, Union

from .errors import UsageError, ZolvixError

ID_SIZE = 16
DEFAULT_ID = "ZOLVIX RTT"
HEADER_SIZE = 24
DESCRIPTOR_SIZE = 24
# Bounds a control block must keep to be believed.
MAX_BUFFERS = 32
MAX_BUFFER_SIZE = 16 << 20
# Bytes read per request while searching.
SEARCH_CHUNK = 4096
DEFAULT_SEARCH = (0x20000000, 64 * 1024)
SYMBOL = "zolvix_rtt"
# Polling: at once while data flows, backing off up to this when idle.
MAX_IDLE_S = 0.020

_WRITE_OFFSET = 12
_READ_OFFSET = 16


class Memory(Protocol):
    def read_memory(self, address: int, length: int) -> bytes: ...

    def write_memory(self, address: int, data: bytes) -> None: ...


class RttError(ZolvixError):
    """The control block or a buffer cannot be used."""


class RttNotFound(RttError):
    """No control block where it was looked for."""


class RttLost(RttError):
    """The control block is no longer there (the program was reset or
    rebuilt it) or is damaged; find it again."""


class NoChannel(RttError):
    """The control block has no such buffer."""


@dataclass(frozen=True)
class RttBlock:
    address: int
    up_count: int
    down_count: int


@dataclass(frozen=True)
class RttBuffer:
    name: int
    buffer: int
    size: int
    write_offset: int
    read_offset: int
    flags: int


def make_id(text: Union[str, bytes] = DEFAULT_ID) -> bytes:
    """The 16-byte ID for a text of 1 to 15 characters."""
    raw = text.encode("ascii") if isinstance(text, str) else bytes(text)
    if not 1 <= len(raw) < ID_SIZE:
        raise UsageError("RTT ID %r: expected 1 to 15 characters" % (text,))
    return raw.ljust(ID_SIZE, b"\0")


def _believable(up_count: int, down_count: int) -> bool:
    return 1 <= up_count <= MAX_BUFFERS and down_count <= MAX_BUFFERS


def read_block(memory: Memory, address: int, rtt_id: bytes) -> Optional[RttBlock]:
    """The control block at `address` when it holds the ID and a believable
    shape, else None."""
    header = memory.read_memory(address, HEADER_SIZE)
    if header[:ID_SIZE] != rtt_id:
        return None
    up_count, down_count = struct.unpack_from("<II", header, ID_SIZE)
    if not _believable(up_count, down_count):
        return None
    return RttBlock(address, up_count, down_count)


def find_block(memory: Memory, rtt_id: bytes, start: int, length: int,
               chunk: int = SEARCH_CHUNK) -> Optional[RttBlock]:
    """Searches [start, start + length) for a control block with the ID,
    `chunk` bytes per read; an ID cut by a read boundary is found. A match
    whose shape is not believable is passed over."""
    chunk = max(chunk, ID_SIZE)
    end = start + length
    window = b""
    window_start = start
    at = start
    while at < end:
        n = min(chunk, end - at)
        window += memory.read_memory(at, n)
        found = window.find(rtt_id)
        while found >= 0:
            block = read_block(memory, window_start + found, rtt_id)
            if block is not None:
                return block
            found = window.find(rtt_id, found + 1)
        at += n
        # The next read follows the last ID_SIZE - 1 bytes of this one, so
        # that an ID across the boundary is whole in the window.
        keep = min(len(window), ID_SIZE - 1)
        window = window[len(window) - keep:]
        window_start = at - keep
    return None


def elf_symbol(path: Union[str, Path], name: str = SYMBOL) -> Optional[int]:
    """The value of symbol `name` in a 32-bit little-endian ELF file's
    symbol table, or None when it has none."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or len(data) < 52:
        raise UsageError("%s: not an ELF file" % path)
    if data[4] != 1 or data[5] != 1:
        raise UsageError("%s: not a 32-bit little-endian ELF file" % path)
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    want = name.encode()
    try:
        sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
                    for i in range(shnum)]
        for sh in sections:
            if sh[1] != 2:  # SHT_SYMTAB
                continue
            _, _, _, _, offset, size, link, _, _, entsize = sh
            strtab = sections[link]
            str_offset, str_size = strtab[4], strtab[5]
            for at in range(offset, offset + size, max(entsize, 16)):
                st_name, st_value = struct.unpack_from("<II", data, at)
                if st_name >= str_size:
                    continue
                begin = str_offset + st_name
                if data[begin:data.index(b"\0", begin)] == want:
                    return int(st_value)
    except (struct.error, IndexError, ValueError) as error:
        raise UsageError("%s: damaged ELF file (%s)" % (path, error)) from error
    return None


class Rtt:
    """The RTT control block of a program on a target.

    Where to look: `address` (given), or `elf` (the file's symbol
    zolvix_rtt, else a search), or a search over `search` (start, length),
    by default 0x20000000:64K.
    """

    def __init__(self, memory: Memory, *, address: Optional[int] = None,
                 elf: Union[str, Path, None] = None,
                 search: Tuple[int, int] = DEFAULT_SEARCH,
                 rtt_id: Union[str, bytes] = DEFAULT_ID, chunk: int = SEARCH_CHUNK) -> None:
        self.memory = memory
        self.id = make_id(rtt_id)
        self.address = address
        if address is None and elf is not None:
            self.address = elf_symbol(elf)
        self.search = search
        self.chunk = chunk
        self.block: Optional[RttBlock] = None
        self._pending = b""

    def find(self) -> RttBlock:
        """Finds the control block (again: after a reset it may have been
        rebuilt, or moved to a new build); raises RttNotFound."""
        self.block = None
        if self.address is not None:
            block = read_block(self.memory, self.address, self.id)
            where = "at 0x%08x" % self.address
        else:
            block = find_block(self.memory, self.id, self.search[0], self.search[1],
                               self.chunk)
            where = "in 0x%08x..0x%08x" % (self.search[0], self.search[0] + self.search[1])
        if block is None:
            raise RttNotFound("no RTT control block %s" % where)
        self.block = block
        return block

    def _descriptor(self, up: bool, channel: int) -> Tuple[RttBuffer, int]:
        """A buffer's descriptor and its address, read in one request with
        the header so that ID, counts and offsets belong together."""
        block = self.block if self.block is not None else self.find()
        count = block.up_count if up else block.down_count
        if not 0 <= channel < count:
            raise NoChannel("the RTT control block has no %s-channel %d"
                            % ("up" if up else "down", channel))
        index = channel if up else block.up_count + channel
        span = HEADER_SIZE + (index + 1) * DESCRIPTOR_SIZE
        data = self.memory.read_memory(block.address, span)
        if (data[:ID_SIZE] != self.id
                or struct.unpack_from("<II", data, ID_SIZE) != (block.up_count,
                                                                block.down_count)):
            self.block = None
            raise RttLost("the RTT control block at 0x%08x is gone" % block.address)
        buf = RttBuffer(*struct.unpack_from("<6I", data, span - DESCRIPTOR_SIZE))
        if not (2 <= buf.size <= MAX_BUFFER_SIZE and buf.write_offset < buf.size
                and buf.read_offset < buf.size and buf.buffer + buf.size <= 1 << 32):
            self.block = None
            raise RttLost("the RTT control block at 0x%08x is damaged" % block.address)
        return buf, block.address + HEADER_SIZE + index * DESCRIPTOR_SIZE

    def read(self, channel: int = 0, max_bytes: int = MAX_BUFFER_SIZE) -> bytes:
        """What up-channel `channel` holds (maybe nothing), freed in the
        target."""
        buf, descriptor = self._descriptor(True, channel)
        read = buf.read_offset
        out = b""
        # Up to the end of the buffer, then from its start when it wraps.
        for _ in range(2):
            if read == buf.write_offset or len(out) >= max_bytes:
                break
            stop = buf.write_offset if buf.write_offset > read else buf.size
            n = min(stop - read, max_bytes - len(out))
            out += self.memory.read_memory(buf.buffer + read, n)
            read = (read + n) % buf.size
        if out:
            self.memory.write_memory(descriptor + _READ_OFFSET, struct.pack("<I", read))
        return out

    def write(self, data: bytes, channel: int = 0) -> int:
        """Writes as much of `data` as down-channel `channel` has room for;
        returns how many bytes."""
        buf, descriptor = self._descriptor(False, channel)
        free = (buf.read_offset + buf.size - buf.write_offset - 1) % buf.size
        todo = min(len(data), free)
        write, done = buf.write_offset, 0
        while done < todo:
            n = min(todo - done, buf.size - write)
            self.memory.write_memory(buf.buffer + write, bytes(data[done:done + n]))
            done += n
            write = (write + n) % buf.size
        if done:
            self.memory.write_memory(descriptor + _WRITE_OFFSET, struct.pack("<I", write))
        return done

    def poll(self, channel: int = 0) -> bytes:
        """One read that survives a reset: finds the block when it is not
        known (or was lost) and returns b"" while there is none."""
        try:
            if self.block is None:
                self.find()
            return self.read(channel)
        except (RttNotFound, RttLost):
            self.block = None
            return b""

    def lines(self, channel: int = 0, time_limit: Optional[float] = None,
              max_idle: float = MAX_IDLE_S) -> Iterator[str]:
        """The lines of up-channel `channel` as they come (without their
        newline), polling at once while data flows and backing off up to
        `max_idle` seconds when idle. Ends after `time_limit` seconds (None:
        never); a last line without its newline is kept for the next call."""
        deadline = None if time_limit is None else time.monotonic() + time_limit
        pause = 0.0
        while deadline is None or time.monotonic() < deadline:
            data = self.poll(channel)
            if data:
                self._pending += data
                *done, self._pending = self._pending.split(b"\n")
                for line in done:
                    yield line.decode("utf-8", "replace")
                pause = 0.0
                continue
            pause = min(max(pause * 2, 0.001), max_idle)
            if deadline is not None:
                pause = min(pause, max(0.0, deadline - time.monotonic()))
            time.sleep(pause)
