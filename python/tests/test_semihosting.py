"""Serving one semihosting call on a fake halted core: results, the pc moved
past the BKPT, and the exit statuses a program can end with."""

from __future__ import annotations

import struct
from typing import Dict, List, Tuple

import pytest

from zolvix.semihosting import (APPLICATION_EXIT, BKPT_INSTRUCTION, CLOCK, ERRNO, EXIT,
                                EXIT_EXTENDED, ISTTY, OPEN, WRITE, WRITEC, serve_call)

CODE = 0x1000
ARGS = 0x2000
TEXT = 0x3000


class FakeCore:
    """A halted core: registers and a sparse memory."""

    def __init__(self, op: int, arg: int, insn: int = BKPT_INSTRUCTION) -> None:
        self.regs: Dict[int, int] = {0: op, 1: arg, 15: CODE}
        self.mem: Dict[int, int] = {}
        self.write_memory(CODE, struct.pack("<H", insn))

    def read_register(self, n: int) -> int:
        return self.regs[n]

    def write_register(self, n: int, value: int) -> None:
        self.regs[n] = value

    def read_memory(self, address: int, length: int) -> bytes:
        return bytes(self.mem.get(address + i, 0) for i in range(length))

    def write_memory(self, address: int, data: bytes) -> None:
        for i, b in enumerate(data):
            self.mem[address + i] = b


def words(core: FakeCore, *values: int) -> None:
    core.write_memory(ARGS, struct.pack("<%dI" % len(values), *values))


def serve(core: FakeCore) -> Tuple[object, List[Tuple[int, bytes]]]:
    out: List[Tuple[int, bytes]] = []
    return serve_call(core, lambda s, d: out.append((s, d))), out  # type: ignore[arg-type]


@pytest.mark.parametrize("op, block, result, output", [
    (OPEN, (TEXT, 4, 3), 1, []),                     # ":tt" for writing: stdout
    (OPEN, (TEXT, 8, 3), 2, []),                     # for appending: stderr
    (OPEN, (TEXT, 4, 4), 0xFFFFFFFF, []),            # another name
    (WRITE, (2, TEXT, 3), 0, [(2, b":tt")]),         # stderr; 0 bytes left
    (WRITE, (7, TEXT, 3), 3, []),                    # no such handle: nothing written
    (WRITEC, None, 0, [(1, b":")]),
    (ISTTY, (1,), 1, []),
    (ERRNO, None, 9, []),
    (0x99, None, 0xFFFFFFFF, []),                    # not served
])
def test_served_call_sets_r0_and_moves_past_the_bkpt(op, block, result, output) -> None:
    core = FakeCore(op, ARGS if block else TEXT)
    core.write_memory(TEXT, b":tt\0")
    if block:
        words(core, *block)
    call, out = serve(core)
    assert call.semihosting and not call.exited
    assert core.regs[0] == result
    assert core.regs[15] == CODE + 2
    assert out == output


def test_clock_counts_centiseconds_from_the_start() -> None:
    core = FakeCore(CLOCK, 0)
    serve(core)
    assert core.regs[0] < 100


@pytest.mark.parametrize("op, arg, block, status", [
    (EXIT_EXTENDED, ARGS, (APPLICATION_EXIT, 3), 3),
    (EXIT_EXTENDED, ARGS, (APPLICATION_EXIT, 0), 0),
    (EXIT_EXTENDED, ARGS, (APPLICATION_EXIT, 0x100), 1),   # must not read as success
    (EXIT_EXTENDED, ARGS, (0x20023, 0), 1),               # ended by a fault
    (EXIT, APPLICATION_EXIT, None, 0),
    (EXIT, 0x20024, None, 1),
])
def test_exit_status(op, arg, block, status) -> None:
    core = FakeCore(op, arg)
    if block:
        words(core, *block)
    call, _ = serve(core)
    assert call.exited and call.exit_status == status
    assert core.regs[15] == CODE   # the core stays on the exit call


def test_halt_elsewhere_is_left_alone() -> None:
    core = FakeCore(WRITEC, TEXT, insn=0xBE00)   # BKPT 0: a debugger's breakpoint
    call, out = serve(core)
    assert not call.semihosting and call.pc == CODE
    assert core.regs == {0: WRITEC, 1: TEXT, 15: CODE} and out == []
