"""Semihosting: a program on the target asks the host for a service by
executing BKPT 0xAB with the operation in r0 and its argument (a value or the
address of an argument block) in r1. A core with halting debug enabled halts
there; the host serves the call, puts the result in r0, moves the pc past
the BKPT and lets the core run on.

Served: console output (a character, a zero-ended string, a buffer to the
standard output or error handles, with ":tt" opened as those handles), the
clock and the time, errno, exit and extended exit. Any other operation gets
the result -1.
"""

from __future__ import annotations

import struct
import time
from dataclasses import dataclass
from typing import Callable, Optional

from .errors import ServerTimeout
from .probe import DHCSR, DHCSR_S_HALT, Probe
from .rtt import MAX_IDLE_S, Rtt

BKPT_INSTRUCTION = 0xBEAB  # BKPT 0xAB, Thumb
OPEN, CLOSE, WRITEC, WRITE0, WRITE, ISTTY = 0x01, 0x02, 0x03, 0x04, 0x05, 0x09
CLOCK, TIME, ERRNO, EXIT, EXIT_EXTENDED = 0x10, 0x11, 0x13, 0x18, 0x20
# Exit reason of a program that ended normally; any other is a failure.
APPLICATION_EXIT = 0x20026
STDIN, STDOUT, STDERR = 0, 1, 2
# Longest zero-ended string or single buffer a call may print.
MAX_OUTPUT = 1 << 20
DHCSR_S_RESET_ST = 1 << 25

_ERROR = 0xFFFFFFFF
_EBADF = 9
_STRING_CHUNK = 64

# on_output(stream, data): stream 1 is standard output, 2 standard error.
Output = Callable[[int, bytes], None]


class ProgramTimeout(ServerTimeout):
    """The program did not end within the time limit."""


@dataclass
class Call:
    """What serve_call() found at the halt."""
    pc: int
    semihosting: bool          # False: the core halted somewhere else
    operation: int = 0
    exited: bool = False
    exit_status: int = 0


class _Clock:
    def __init__(self) -> None:
        self.start = time.monotonic()

    def centiseconds(self) -> int:
        return int((time.monotonic() - self.start) * 100)


def _word(probe: Probe, address: int) -> int:
    return int(struct.unpack("<I", probe.read_memory(address, 4))[0])


def _open(probe: Probe, arg: int) -> int:
    name, mode, length = (_word(probe, arg + 4 * i) for i in range(3))
    if length != 3 or probe.read_memory(name, 3) != b":tt":
        return _ERROR
    # Modes 0-3 read, 4-7 write, 8-11 append (the error stream).
    return STDIN if mode < 4 else STDOUT if mode < 8 else STDERR if mode < 12 else _ERROR


def _string(probe: Probe, address: int) -> bytes:
    text = b""
    while len(text) < MAX_OUTPUT:
        # Never across a 1 KiB boundary in one read: memory past the
        # string's end may not exist.
        n = min(_STRING_CHUNK, 1024 - (address & 1023))
        piece = probe.read_memory(address, n)
        zero = piece.find(b"\0")
        if zero >= 0:
            return text + piece[:zero]
        text += piece
        address += n
    return text


def _write(probe: Probe, arg: int, on_output: Output) -> int:
    handle, buffer, length = (_word(probe, arg + 4 * i) for i in range(3))
    stream = {STDOUT: 1, STDERR: 2}.get(handle)
    if stream is None or length > MAX_OUTPUT:
        return length  # nothing written
    if length:
        on_output(stream, probe.read_memory(buffer, length))
    return 0  # bytes not written


def serve_call(probe: Probe, on_output: Output, clock: Optional[_Clock] = None) -> Call:
    """On a halted core: serves the call at the pc when it is one. Does not
    resume the core; after a served call (not an exit) the pc is past the
    BKPT and r0 holds the result."""
    clock = clock or _Clock()
    pc = probe.read_register(15)
    insn = probe.read_memory(pc & ~1, 2)
    if int.from_bytes(insn, "little") != BKPT_INSTRUCTION:
        return Call(pc, False)
    op = probe.read_register(0)
    arg = probe.read_register(1)
    call = Call(pc, True, op)
    result = _ERROR
    if op == OPEN:
        result = _open(probe, arg)
    elif op == CLOSE:
        result = 0 if arg <= STDERR else _ERROR
    elif op == WRITEC:
        on_output(1, probe.read_memory(arg, 1))
        result = 0
    elif op == WRITE0:
        on_output(1, _string(probe, arg))
        result = 0
    elif op == WRITE:
        result = _write(probe, arg, on_output)
    elif op == ISTTY:
        result = 1 if _word(probe, arg) <= STDERR else 0
    elif op == CLOCK:
        result = clock.centiseconds() & 0xFFFFFFFF
    elif op == TIME:
        result = int(time.time()) & 0xFFFFFFFF
    elif op == ERRNO:
        result = _EBADF
    elif op in (EXIT, EXIT_EXTENDED):
        # Exit: r1 is the reason. Extended exit: r1 points at the reason
        # and the status.
        reason, status = arg, 0
        if op == EXIT_EXTENDED:
            reason, status = _word(probe, arg), _word(probe, arg + 4)
        call.exited = True
        call.exit_status = status & 0xFF if reason == APPLICATION_EXIT else 1
        if reason == APPLICATION_EXIT and status != 0 and status & 0xFF == 0:
            call.exit_status = 1  # a failure must not read as success
        return call
    probe.write_register(0, result)
    probe.write_register(15, (pc & ~1) + 2)
    return call


def run_until_exit(probe: Probe, time_limit: float, on_output: Output, *,
                   rtt: Optional[Rtt] = None, rtt_channel: int = 0,
                   on_note: Optional[Callable[[str], None]] = None) -> int:
    """Lets the running program go on, serving its semihosting calls and
    passing what it writes (through semihosting, and through `rtt` when
    given, as stream 1) to on_output, until it exits; returns its exit
    status and leaves the core halted on the exit call. Raises ProgramTimeout after `time_limit` seconds. Polls at once
    while something happens and backs off up to 20 ms when idle. A core
    halted elsewhere (a breakpoint) is waited for: another tool may resume
    it."""
    clock = _Clock()
    deadline = time.monotonic() + time_limit
    pause = 0.0
    halt_noted = False
    while True:
        if time.monotonic() >= deadline:
            raise ProgramTimeout("the program did not end within %g s" % time_limit)
        activity = False
        dhcsr = probe.read_debug_register(DHCSR)
        if dhcsr & DHCSR_S_RESET_ST and rtt is not None:
            rtt.block = None  # the program builds its block anew
        if dhcsr & DHCSR_S_HALT:
            call = serve_call(probe, on_output, clock)
            if call.exited:
                if rtt is not None:
                    # What the program wrote just before it ended.
                    _drain(rtt, rtt_channel, on_output)
                return call.exit_status
            if call.semihosting:
                probe.run()
                activity = True
                halt_noted = False
            elif not halt_noted:
                if on_note:
                    on_note("the core halted at 0x%08x, not on a semihosting call; "
                            "waiting for it to run" % call.pc)
                halt_noted = True
        else:
            halt_noted = False
        if rtt is not None and _drain(rtt, rtt_channel, on_output):
            activity = True
        if activity:
            pause = 0.0
            continue
        pause = min(max(pause * 2, 0.001), MAX_IDLE_S, max(0.0, deadline - time.monotonic()))
        time.sleep(pause)


def _drain(rtt: Rtt, channel: int, on_output: Output) -> bool:
    data = rtt.poll(channel)
    if data:
        on_output(1, data)
    return bool(data)
