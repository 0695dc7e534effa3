"""On-chip flash through the `zolvix` command.

The flash algorithms (identifying the chip, driving its flash controller,
the RAM loader) live in the `zolvix` command of the server's packages; this
module runs it with `--json` against the same server and the same probe as a
Probe's own connection, and gives back what it reports as small records.
The Probe's association stays open meanwhile: the server shares the probe,
and the command opens one of its own.

The command is found in this order: the `zolvix` argument of the call, the
environment variable ZOLVIX_COMMAND, then `zolvix` on PATH.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from typing import Any, Dict, List, NoReturn, Optional, Tuple, Union, TYPE_CHECKING

from .connection import Transport
from .errors import ConnectError, ProtocolError, TargetError, UsageError, ZolvixError

if TYPE_CHECKING:
    from .probe import Probe

COMMAND_ENVIRONMENT = "ZOLVIX_COMMAND"

# Exit statuses of the zolvix command, and the longest --timeout it takes.
EXIT_REFUSED = 1
EXIT_USAGE = 2
EXIT_UNREACHABLE = 3
MAX_TIMEOUT_MS = 3600000

Command = Union[str, "os.PathLike[str]"]


class CommandNotFound(ZolvixError):
    """The `zolvix` command that programs flash cannot be found or started."""


@dataclass(frozen=True)
class Span:
    """A range of target memory: `length` bytes from `address`."""
    address: int
    length: int

    @property
    def end(self) -> int:
        return self.address + self.length


@dataclass(frozen=True)
class FlashRegion:
    """One flash region of a chip. `configuration`: the region holds the
    chip's settings, which only a whole-chip erase clears."""
    name: str
    start: int
    size: int
    erase_unit: int
    program_unit: int
    erased_value: int
    configuration: bool

    @property
    def end(self) -> int:
        return self.start + self.size


@dataclass(frozen=True)
class Chip:
    """The chip behind a probe, as its flash family identified it."""
    name: str
    family: str
    ram_start: int
    ram_size: int
    regions: Tuple[FlashRegion, ...]


@dataclass(frozen=True)
class EraseReport:
    """What Probe.erase() did: `chip_erase` when the whole chip was erased;
    `erased`, the spans erased (adjacent ones joined)."""
    chip: str
    chip_erase: bool
    erased: Tuple[Span, ...]


@dataclass(frozen=True)
class FlashReport:
    """What Probe.flash() did. `erased`, `written`, `skipped` (left alone as
    unchanged) are spans of flash; `bytes_written` counts the bytes
    programmed; `loader`: the RAM loader programmed them (else the probe's
    own writes); `loaded_elsewhere`: bytes of the image outside flash,
    written as memory; `running`: the target was reset and runs."""
    chip: str
    chip_erase: bool
    erased: Tuple[Span, ...]
    written: Tuple[Span, ...]
    skipped: Tuple[Span, ...]
    bytes_written: int
    loader: bool
    verified: bool
    loaded_elsewhere: int
    running: bool


def find_command(zolvix: Optional[Command] = None) -> str:
    """The zolvix command to run: `zolvix` (a path, or a name looked up on
    PATH), else ZOLVIX_COMMAND, else `zolvix` on PATH."""
    if zolvix is not None:
        given, origin = os.fspath(zolvix), "the zolvix argument"
    elif os.environ.get(COMMAND_ENVIRONMENT):
        given, origin = os.environ[COMMAND_ENVIRONMENT], COMMAND_ENVIRONMENT
    else:
        given, origin = "zolvix", "PATH"
    found = shutil.which(given)
    if found is None:
        raise CommandNotFound(
            "the zolvix command (%s, from %s) is not an executable program; it comes with the "
            "zolvix-server package, or name it with the zolvix argument or %s"
            % (given, origin, COMMAND_ENVIRONMENT))
    return found


# --- Reading the command's JSON ---------------------------------------------------------

class _Document:
    """Typed access to one JSON object of the command's output; anything not
    of the expected type is a ProtocolError."""

    def __init__(self, value: Any, what: str, request: str, text: str) -> None:
        self.request = request
        self.text = text
        self.what = what
        if not isinstance(value, dict):
            self.fail("expected an object")
        self.value: Dict[str, Any] = value

    def fail(self, why: str) -> NoReturn:
        raise ProtocolError("%s: %s in %s: %s" % (self.request, self.what, why, self.text.strip()),
                            self.request, self.text)

    def get(self, key: str, kind: type) -> Any:
        v = self.value.get(key)
        # bool is an int in Python: keep the two apart.
        if not isinstance(v, kind) or (kind is int and isinstance(v, bool)) or \
                (kind is int and v < 0):
            self.fail("member %r is %r, not %s" % (key, v, "a count" if kind is int
                                                     else kind.__name__))
        return v

    def child(self, value: Any, what: str) -> "_Document":
        return _Document(value, what, self.request, self.text)

    def spans(self, key: str) -> Tuple[Span, ...]:
        return tuple(Span(s.get("address", int), s.get("length", int))
                     for s in (self.child(v, key) for v in self.get(key, list)))


def _chip(doc: _Document) -> Chip:
    regions = tuple(FlashRegion(r.get("name", str), r.get("start", int), r.get("size", int),
                                r.get("erase_unit", int), r.get("program_unit", int),
                                r.get("erased_value", int), r.get("configuration", bool))
                    for r in (doc.child(v, "flash") for v in doc.get("flash", list)))
    return Chip(doc.get("name", str), doc.get("family", str), doc.get("ram_start", int),
                doc.get("ram_size", int), regions)


def _failure(status: int, message: str, request: str, stderr: str) -> ZolvixError:
    text = "%s: %s" % (request, message)
    if status == EXIT_REFUSED:
        return TargetError(text, request, message, status)
    if status == EXIT_USAGE:
        return UsageError(text, request, message)
    if status == EXIT_UNREACHABLE:
        return ConnectError(text, request, message)
    how = "was killed by signal %d" % -status if status < 0 else "ended with status %d" % status
    return ZolvixError("%s: %s%s" % (request, how, ": " + stderr.strip() if stderr.strip()
                                     else ""), request, stderr)


def _message(stderr: str) -> str:
    """The command's message: its standard error without the "zolvix: "
    before the first line."""
    text = stderr.strip()
    return text[len("zolvix: "):] if text.startswith("zolvix: ") else text


def run_json(probe: "Probe", args: List[str], zolvix: Optional[Command] = None) -> _Document:
    """Runs `zolvix --json ARGS` on the probe's server and probe; its JSON
    document, or the package's error with the command's message."""
    program = find_command(zolvix)
    conn = probe.connection
    # The probe id, which the server gives one probe only (the serial may be
    # shared by several and the position changes as probes come and go).
    timeout_ms = min(MAX_TIMEOUT_MS, max(1, int(conn.timeout * 1000)))
    argv = [program, "--server", str(conn.address), "--probe", "0x%08x" % probe.entry.probe_id,
            "--timeout", str(timeout_ms), "--quiet", "--json"]
    if probe.transport == Transport.JTAG:
        argv.append("--jtag")
    argv += args
    request = " ".join(["zolvix"] + args)
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors="replace")
    except OSError as error:
        raise CommandNotFound("%s: cannot start %s: %s" % (request, program, error),
                              request) from error
    if done.returncode != 0:
        raise _failure(done.returncode, _message(done.stderr), request, done.stderr)
    try:
        value = json.loads(done.stdout)
    except ValueError:
        raise ProtocolError("%s: the output is not one JSON document: %r"
                            % (request, done.stdout[:200]), request, done.stdout) from None
    return _Document(value, "the output", request, done.stdout)


def flash(probe: "Probe", path: Union[str, "os.PathLike[str]"], verify: bool,
          skip_unchanged: bool, reset_run: bool, chip_erase: bool,
          zolvix: Optional[Command]) -> FlashReport:
    # Absolute, so that no file name is taken for an option.
    args = ["flash", os.path.abspath(os.fspath(path))]
    args += [option for option, wanted in (("--verify", verify),
                                           ("--skip-unchanged", skip_unchanged),
                                           ("--reset-run", reset_run),
                                           ("--chip-erase", chip_erase)) if wanted]
    doc = run_json(probe, args, zolvix)
    return FlashReport(doc.get("chip", str), doc.get("chip_erase", bool), doc.spans("erased"),
                       doc.spans("written"), doc.spans("skipped"), doc.get("bytes_written", int),
                       doc.get("loader", bool), doc.get("verified", bool),
                       doc.get("loaded_elsewhere", int), doc.get("running", bool))


def erase(probe: "Probe", chip: bool, address: Optional[int], length: Optional[int],
          zolvix: Optional[Command]) -> EraseReport:
    if chip:
        if address is not None or length is not None:
            raise UsageError("erase: either chip=True or an address and a length, not both")
        args = ["erase", "--chip"]
    else:
        for name, value in (("address", address), ("length", length)):
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise UsageError("erase: %s %r: expected a number of 0 or more (or chip=True)"
                                 % (name, value))
        args = ["erase", "0x%x" % address, "%d" % length]
    doc = run_json(probe, args, zolvix)
    return EraseReport(doc.get("chip", str), doc.get("chip_erase", bool), doc.spans("erased"))


def flash_info(probe: "Probe", zolvix: Optional[Command]) -> Optional[Chip]:
    doc = run_json(probe, ["info"], zolvix)
    chip = doc.value.get("chip", False)
    if chip is None:
        return None
    return _chip(doc.child(chip, "chip"))
