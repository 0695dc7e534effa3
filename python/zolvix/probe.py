"""An opened probe: the target behind it, through one connection.

A Probe is opened by Connection.open_probe() or zolvix.open_probe(). It is
shared with other clients, as the server allows: a probe found in debug mode
(another tool works on it) is used as it is. Closing gives it back as it was
found: a probe brought into debug mode leaves it again when its last client
goes, and not before, so the others can go on.

Run control goes through the core's debug registers (DHCSR, DEMCR), as a
debugger does.
"""

from __future__ import annotations

import functools
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, TypeVar, Union, cast, \
    TYPE_CHECKING

from .connection import (MAX_FORWARD_DATA, Progress, ProbeEntry, ProbeMode, ProbeVersion,
                         TargetState, Transport)
from .errors import ProbeGone, TargetError, UsageError, ZolvixError
from . import flash as flash_module

if TYPE_CHECKING:
    from .connection import Connection

# Debug registers of a Cortex-M core.
DHCSR = 0xE000EDF0
DEMCR = 0xE000EDFC
DHCSR_KEY = 0xA05F0000
DHCSR_DEBUGEN = 1 << 0
DHCSR_HALT = 1 << 1
DHCSR_STEP = 1 << 2
DHCSR_MASKINTS = 1 << 3
DHCSR_S_HALT = 1 << 17
DEMCR_VC_CORERESET = 1 << 0

# Core register numbers as the probe names them.
REGISTER_NAMES = ("r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11",
                  "r12", "sp", "lr", "pc", "xpsr", "msp", "psp")
_REGISTER_ALIASES: Dict[str, int] = dict({n: i for i, n in enumerate(REGISTER_NAMES)},
                                         r13=13, r14=14, r15=15)

Register = Union[int, str]
F = TypeVar("F", bound=Callable[..., Any])


def register_number(register: Register) -> int:
    """The number of a core register given by number or name (r0..r15, sp,
    lr, pc, xpsr, msp, psp)."""
    if isinstance(register, str):
        number = _REGISTER_ALIASES.get(register.lower())
        if number is None:
            raise UsageError("register %r: expected r0..r15, sp, lr, pc, xpsr, msp or psp"
                             % register)
        return number
    if not isinstance(register, int) or not 0 <= register <= 255:
        raise UsageError("register %r: expected a number 0..255 or a name" % (register,))
    return register


def _target_call(method: F) -> F:
    """A TargetError from a probe that has left the server becomes
    ProbeGone."""
    @functools.wraps(method)
    def call(self: "Probe", *args: Any, **kwargs: Any) -> Any:
        self._check_open()
        try:
            return method(self, *args, **kwargs)
        except TargetError as error:
            if isinstance(error, ProbeGone) or self._attached():
                raise
            raise ProbeGone("%s; probe %s is no longer attached" % (error, self.entry),
                            error.request, error.reply, error.result) from error
    return cast(F, call)


class Probe:
    """One probe opened through a connection (see Connection.open_probe)."""

    def __init__(self, connection: "Connection", entry: ProbeEntry,
                 transport: Transport = Transport.SWD, debug: bool = True) -> None:
        self.connection = connection
        self.entry = entry
        self.transport = Transport(transport)
        self.owns_connection = False
        self._entered = False
        self.cookie = connection.open(entry.probe_id)
        self.closed = False
        try:
            self.mode_found = connection.current_mode(self.cookie)
            if self.mode_found == ProbeMode.DEBUG:
                # Found in debug mode with other clients on it: the last of
                # them to leave takes it out, whichever it is.
                self._entered = connection.client_count(entry.probe_id) > 1
            elif debug:
                self._entered = True
                connection.init_mode(self.cookie, self.transport)
        except BaseException:
            self._close_quietly()
            raise

    # --- Life ---------------------------------------------------------------

    def close(self) -> None:
        """Gives the probe back: a probe that this Probe (or the clients it
        shared the probe with) brought into debug mode leaves it
        ("close-device") unless other clients still hold it; otherwise only
        the association ends (binary command 4), leaving the mode alone. A
        probe found in debug mode with no client on it stays so. Closing
        twice does nothing."""
        if self.closed:
            return
        self.closed = True
        conn = self.connection
        try:
            if conn.connected:
                if self._entered and conn.client_count(self.entry.probe_id) <= 1:
                    conn.close_device(self.cookie)
                else:
                    conn.close_cookie(self.cookie)
        finally:
            if self.owns_connection:
                conn.close()

    def _close_quietly(self) -> None:
        """Closes on the way out of a failure, so that the failure that
        brought us here is the one reported. When even that fails, the
        connection is dropped: the server then closes the association."""
        try:
            self.close()
        except ZolvixError:
            self.connection.close()

    def __enter__(self) -> "Probe":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.close()
        else:
            self._close_quietly()

    def __repr__(self) -> str:
        return "<zolvix.Probe %s cookie %d%s>" % (self.entry, self.cookie,
                                                  " closed" if self.closed else "")

    def _check_open(self) -> None:
        if self.closed:
            raise UsageError("probe %s is closed" % self.entry)

    def _attached(self) -> bool:
        """True when the server still lists this probe (or cannot tell)."""
        try:
            return any(p.probe_id == self.entry.probe_id
                       for p in self.connection.list_probes())
        except ZolvixError:
            return True

    @property
    def clients(self) -> int:
        """How many associations are open on the probe (this one included)."""
        self._check_open()
        return self.connection.client_count(self.entry.probe_id)

    # --- Probe and target -----------------------------------------------------

    @_target_call
    def mode(self) -> int:
        """The probe's mode byte (ProbeMode)."""
        return self.connection.current_mode(self.cookie)

    @_target_call
    def enter_debug(self) -> None:
        """Brings the probe into debug mode (when it is not already)."""
        if self.connection.current_mode(self.cookie) != ProbeMode.DEBUG:
            self._entered = True
            self.connection.init_mode(self.cookie, self.transport)

    @_target_call
    def leave_debug(self) -> None:
        """Takes the probe out of debug mode, even while other clients use it."""
        self.connection.exit_mode(self.cookie)
        self._entered = False

    @_target_call
    def version(self) -> ProbeVersion:
        """The probe's firmware versions (ProbeVersion)."""
        return self.connection.probe_version(self.cookie)

    @_target_call
    def target_voltage(self) -> float:
        """The target's supply voltage in volts."""
        return self.connection.target_voltage(self.cookie)

    @_target_call
    def core_id(self) -> int:
        return self.connection.idcode(self.cookie)

    @_target_call
    def state(self) -> TargetState:
        return self.connection.target_status(self.cookie)

    @_target_call
    def set_clock(self, khz: int) -> int:
        """Sets the debug clock; returns the clock in kHz that applies."""
        if khz <= 0:
            raise UsageError("clock %r kHz: expected a positive number" % khz)
        return self.connection.speed(self.cookie, khz, False)

    @_target_call
    def max_clock(self) -> int:
        """The fastest debug clock in kHz the probe offers (nothing is set)."""
        return self.connection.speed(self.cookie, 0x7FFFFFFF, True)

    # --- Memory ---------------------------------------------------------------

    @_target_call
    def read_memory(self, address: int, length: int,
                    progress: Optional[Progress] = None) -> bytes:
        """`length` bytes at `address`, of any length and alignment."""
        return self.connection.read_memory(self.cookie, address, length, progress)

    @_target_call
    def write_memory(self, address: int, data: bytes,
                     progress: Optional[Progress] = None) -> None:
        self.connection.write_memory(self.cookie, address, data, progress)

    def read_u32(self, address: int) -> int:
        """The little-endian 32-bit word at `address` (word aligned)."""
        return self.read_words(address, 1)[0]

    def write_u32(self, address: int, value: int) -> None:
        self.write_words(address, [value])

    def read_words(self, address: int, count: int) -> List[int]:
        if address & 3:
            raise UsageError("word read at 0x%08x: not word aligned" % address)
        data = self.read_memory(address, 4 * count)
        return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]

    def write_words(self, address: int, values: Sequence[int]) -> None:
        if address & 3:
            raise UsageError("word write at 0x%08x: not word aligned" % address)
        for v in values:
            if not isinstance(v, int) or not 0 <= v < 2**32:
                raise UsageError("word %r: expected an unsigned 32-bit number" % (v,))
        self.write_memory(address, b"".join(v.to_bytes(4, "little") for v in values))

    @_target_call
    def read_debug_register(self, address: int) -> int:
        return self.connection.read_debug_reg(self.cookie, address)

    @_target_call
    def write_debug_register(self, address: int, value: int) -> None:
        self.connection.write_debug_reg(self.cookie, address, value)

    # --- Core registers -------------------------------------------------------

    @_target_call
    def read_register(self, register: Register) -> int:
        """A core register by number or name ("r0", "sp", "pc", ...)."""
        return self.connection.read_reg(self.cookie, register_number(register))

    @_target_call
    def write_register(self, register: Register, value: int) -> None:
        self.connection.write_reg(self.cookie, register_number(register), value)

    @_target_call
    def registers(self) -> Dict[str, int]:
        """r0..r12, sp, lr, pc, xpsr, msp and psp by name."""
        return {name: self.connection.read_reg(self.cookie, n)
                for n, name in enumerate(REGISTER_NAMES)}

    # --- Run control ----------------------------------------------------------

    def _write_dhcsr(self, bits: int) -> None:
        self.connection.write_debug_reg(self.cookie, DHCSR, DHCSR_KEY | DHCSR_DEBUGEN | bits)

    @_target_call
    def halt(self) -> int:
        """Halts the core; returns its pc."""
        self._write_dhcsr(DHCSR_HALT)
        return self.connection.read_reg(self.cookie, 15)

    @_target_call
    def run(self) -> None:
        """Lets the core run (debug stays enabled)."""
        self._write_dhcsr(0)

    @_target_call
    def step(self) -> int:
        """One instruction of a halted core, interrupts masked; returns the
        pc. A core that is not halted is refused (TargetError, nothing
        sent to the core)."""
        state = self.connection.target_status(self.cookie)
        if state != TargetState.HALTED:
            raise TargetError("step: the core is %s, not halted; halt it first"
                              % state.name.lower(), "step", state.name.lower())
        self._write_dhcsr(DHCSR_STEP | DHCSR_MASKINTS)
        return self.connection.read_reg(self.cookie, 15)

    @_target_call
    def reset(self, halt: bool = False) -> TargetState:
        """Resets the target; with `halt` the core stops at its first
        instruction (the reset vector catch is set for the reset and put
        back after it). Returns the target's state afterwards."""
        conn = self.connection
        if halt:
            demcr = conn.read_debug_reg(self.cookie, DEMCR)
            self._write_dhcsr(DHCSR_HALT)
            conn.write_debug_reg(self.cookie, DEMCR, demcr | DEMCR_VC_CORERESET)
            try:
                conn.reset(self.cookie)
            finally:
                if conn.connected:
                    conn.write_debug_reg(self.cookie, DEMCR, demcr)
        else:
            conn.reset(self.cookie)
        return conn.target_status(self.cookie)

    def is_halted(self) -> bool:
        """True when DHCSR reports the core halted."""
        return bool(self.read_debug_register(DHCSR) & DHCSR_S_HALT)

    # --- Trace (SWO) ----------------------------------------------------------

    @_target_call
    def start_trace(self, hz: int = 0) -> int:
        """Starts capturing the trace stream at `hz` (0: the highest the
        probe offers); returns the frequency in Hz that applies."""
        return self.connection.config_trace(self.cookie, True, hz)

    @_target_call
    def read_trace(self, max_bytes: int = MAX_FORWARD_DATA) -> bytes:
        """The trace bytes captured since the last read (maybe none)."""
        return self.connection.trace_read(self.cookie, max_bytes)

    @_target_call
    def stop_trace(self) -> None:
        self.connection.config_trace(self.cookie, False, 0)

    # --- Programs -------------------------------------------------------------

    def load(self, path: Union[str, "os.PathLike[str]"], address: Optional[int] = None,
             progress: Optional[Progress] = None) -> int:
        """Halts the core and writes a program into target memory: an ELF
        file's loadable segments at their physical addresses, an Intel HEX
        file (".hex", ".ihex"), or a raw binary at `address`. Returns the
        number of bytes written; the core stays halted: reset(halt=True)
        then run() starts the program. Memory is written as it is: flash is
        not programmed."""
        from .image import read_image
        pieces = read_image(path, address)
        self.halt()
        for at, data in pieces:
            self.write_memory(at, data, progress)
        return sum(len(data) for _, data in pieces)

    # --- Flash ----------------------------------------------------------------
    # The `zolvix` command programs flash (see zolvix.flash): it runs on
    # this probe's server and probe while this association stays open.

    def flash(self, path: Union[str, "os.PathLike[str]"], *, verify: bool = False,
              skip_unchanged: bool = False, reset_run: bool = False, chip_erase: bool = False,
              zolvix: Optional["flash_module.Command"] = None) -> "flash_module.FlashReport":
        """Programs a program (ELF, Intel HEX, or raw binary from address 0)
        into the chip's flash; parts of it outside flash are written as
        memory. Only the pages it touches are erased (the whole chip first
        with `chip_erase`); `skip_unchanged` leaves pages that already hold
        their bytes alone; `verify` reads the programmed pages back. The core
        is left halted, or reset and running with `reset_run`. Failures
        raise TargetError (UsageError for a file that cannot be read) with
        the command's message."""
        self._check_open()
        return flash_module.flash(self, path, verify, skip_unchanged, reset_run, chip_erase,
                                  zolvix)

    def erase(self, chip: bool = False, address: Optional[int] = None,
              length: Optional[int] = None, *,
              zolvix: Optional["flash_module.Command"] = None) -> "flash_module.EraseReport":
        """Erases the whole chip (`chip`), or the flash pages of `length`
        bytes from `address`, which must begin and end on page boundaries.
        The core stays halted."""
        self._check_open()
        return flash_module.erase(self, chip, address, length, zolvix)

    def flash_info(self, *, zolvix: Optional["flash_module.Command"] = None
                   ) -> Optional["flash_module.Chip"]:
        """The chip and its flash regions, or None when no flash family
        knows the chip."""
        self._check_open()
        return flash_module.flash_info(self, zolvix)

    # RTT and semihosting: see zolvix.rtt.Rtt(probe) and
    # zolvix.semihosting.run_until_exit(probe, ...).


def open_probe(selector: Union[str, int, None] = None, *, server: Optional[str] = None,
               timeout: Optional[float] = None, serial: Optional[str] = None,
               probe_id: Optional[int] = None, position: Optional[int] = None,
               transport: Transport = Transport.SWD, debug: bool = True) -> Probe:
    """Connects to the server and opens a probe on a connection of its own,
    which closing the probe ends."""
    from .connection import DEFAULT_TIMEOUT, Connection
    conn = Connection(server, DEFAULT_TIMEOUT if timeout is None else timeout)
    try:
        probe = conn.open_probe(selector, serial=serial, probe_id=probe_id, position=position,
                                transport=transport, debug=debug)
    except BaseException:
        conn.close()
        raise
    probe.owns_connection = True
    return probe
