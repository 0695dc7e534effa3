"""One connection to a zolvix-server: its socket, the time-out of every wait,
and one typed call per request of the client protocol.

One call is one request: the call sends it, waits for the whole reply and
checks the reply's exact shape before it returns. No request is sent while
another waits for its reply. A Connection must not be used by two threads at
once.

The server routes memory writes, registers, modes and most target calls to
the connection's FIRST association, whatever cookie id is sent; so a
connection opens at most one probe through :meth:`Connection.open_probe`.
"""

from __future__ import annotations

import enum
import os
import socket
import struct
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple, Union, TYPE_CHECKING

from .errors import (AmbiguousProbe, ConnectError, ConnectionLost, ProbeNotFound,
                     ProtocolError, RefusedError, ServerTimeout, TargetError, UsageError,
                     ZolvixError)
from .replies import (DEVICE_INFO_SIZE, SERVER_ENVIRONMENT, Address, DeviceInfo, Field,
                      parse_address, parse_device_info, parse_reply_line)

if TYPE_CHECKING:
    from .probe import Probe

DEFAULT_TIMEOUT = 10.0

# Server limits requests are split by.
MAX_REQUEST_SIZE = 32767      # one request (line and data)
MAX_REPLY_LINE_SIZE = 256     # longest reply line accepted
MAX_READ_REQUEST = 65536      # data bytes per memory read request
MAX_WRITE_REQUEST = 31744     # data bytes per memory write request
MAX_FORWARD_DATA = 32764      # data bytes of one forwarded command

# Binary status words.
STATUS_OK = 1
STATUS_FAIL = 4
STATUS_NO_PROBE = 0x1003
STATUS_INFO_TOO_LARGE = 0x1052

Progress = Callable[[int, int], None]
"""Called after each request of a transfer with the bytes moved and the total."""


class ProbeMode(enum.IntEnum):
    """Mode byte the probe reports."""
    DFU = 0
    MASS = 1
    DEBUG = 2
    VESK = 3


class ModeType(enum.IntEnum):
    """Mode names taken by mode_enter() and mode_leave()."""
    UNKNOWN = 0
    DFU = 1
    MASS = 2
    DEBUG_JTAG = 3
    DEBUG_SWD = 4
    DEBUG_VESK = 5


class Transport(enum.IntEnum):
    SWD = 1
    JTAG = 2


class TargetState(enum.IntEnum):
    UNKNOWN = 0
    RUNNING = 1
    HALTED = 2
    RESET = 3
    DEBUG_RUNNING = 4


class ForwardKind(enum.IntEnum):
    """Kind of a forwarded probe command (binary command 5)."""
    WRITE = 0
    READ = 1
    READ_TRACE = 3


@dataclass(frozen=True)
class ProbeEntry:
    """One probe of list_probes(): its position, record and client count."""
    position: int
    info: DeviceInfo
    clients: int

    @property
    def probe_id(self) -> int:
        return self.info.probe_id

    @property
    def serial(self) -> str:
        return self.info.serial

    @property
    def vendor_id(self) -> int:
        return self.info.vendor_id

    @property
    def product_id(self) -> int:
        return self.info.product_id

    def __str__(self) -> str:
        return "%d %08x %s" % (self.position, self.probe_id, self.serial)


@dataclass(frozen=True)
class ProbeVersion:
    """Reply of "zolvix-tcp-version"."""
    name: str
    zolvix: int
    jtag: int
    vesk: int
    vendor_id: int
    product_id: int


@dataclass(frozen=True)
class ServerVersion:
    api: int
    minor: int
    patch: int


def default_address() -> Address:
    """ZOLVIX_SERVER when set (a malformed value is a UsageError), else
    127.0.0.1:7184."""
    text = os.environ.get(SERVER_ENVIRONMENT)
    if text is None:
        return Address()
    address = parse_address(text)
    if address is None:
        raise UsageError("%s=%r: expected HOST:PORT" % (SERVER_ENVIRONMENT, text))
    return address


def _shown(text: Union[str, bytes]) -> str:
    """A request or reply as shown in messages: without its line feed,
    unprintable bytes escaped, cut to a readable length."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    if text.endswith(b"\n"):
        text = text[:-1]
    out = "".join(chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c for c in text[:96])
    return out + ("..." if len(text) > 96 else "")


def _u32(data: bytes, offset: int = 0) -> int:
    return struct.unpack_from("<I", data, offset)[0]


def _check_u32(name: str, value: int) -> int:
    if not isinstance(value, int) or not 0 <= value < 2**32:
        raise UsageError("%s %r: expected an unsigned 32-bit number" % (name, value))
    return value


def _pieces(address: int, length: int, chunk: int) -> List[Tuple[int, int, int]]:
    """Cuts [address, address + length) into (offset, access size, count):
    byte accesses up to the first word boundary, word accesses in chunks of
    at most `chunk` bytes, byte accesses for the rest."""
    out = []
    offset = 0
    head = min((4 - (address & 3)) & 3, length)
    if head:
        out.append((0, 1, head))
        offset = head
    body = (length - head) & ~3
    word_chunk = chunk & ~3
    while offset < head + body:
        n = min(head + body - offset, word_chunk)
        out.append((offset, 4, n // 4))
        offset += n
    if offset < length:
        out.append((offset, 1, length - offset))
    return out


class Connection:
    """One connection to a server. Every wait (connecting, sending, each
    piece of a reply) is bounded by ``timeout`` seconds."""

    def __init__(self, address: Union[Address, str, None] = None,
                 timeout: float = DEFAULT_TIMEOUT, name: Optional[str] = "python") -> None:
        if isinstance(address, str):
            parsed = parse_address(address)
            if parsed is None:
                raise UsageError("server %r: expected HOST:PORT" % address)
            address = parsed
        self.address: Address = address if address is not None else default_address()
        if not timeout > 0:
            raise UsageError("timeout %r: expected a positive number of seconds" % timeout)
        self.timeout = float(timeout)
        self._pending = b""
        self._probe: Optional["Probe"] = None
        where = "cannot connect to %s: " % self.address
        try:
            self._sock: Optional[socket.socket] = socket.create_connection(
                (self.address.host, self.address.port), timeout=self.timeout)
        except socket.timeout:
            raise ConnectError(where + "no answer within %g s; is zolvix-server running?"
                               % self.timeout) from None
        except OSError as e:
            reason = (e.strerror or str(e)).lower()
            raise ConnectError(where + reason + "; is zolvix-server running?") from None
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if name:
            self.register_client(name)

    # --- Life ---------------------------------------------------------------

    def close(self) -> None:
        """Ends the connection; the server closes what it still held for it
        (its probes leave debug mode)."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self._pending = b""

    @property
    def connected(self) -> bool:
        return self._sock is not None

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._probe is not None:
            self._probe._close_quietly()
        self.close()

    def __repr__(self) -> str:
        return "<zolvix.Connection %s%s>" % (self.address, "" if self.connected else " closed")

    # --- I/O ----------------------------------------------------------------

    def _lost(self, error: ZolvixError) -> ZolvixError:
        self.close()
        return error

    def _send(self, data: bytes, what: str) -> None:
        if self._sock is None:
            raise ConnectionLost(what + ": not connected", what)
        if self._pending:
            raise self._lost(ProtocolError(
                "%s: the server sent %d bytes that no request asked for"
                % (what, len(self._pending)), what, _shown(self._pending)))
        self._sock.settimeout(self.timeout)
        try:
            self._sock.sendall(data)
        except socket.timeout:
            raise self._lost(ServerTimeout(
                "%s: the server took no data for %g s" % (what, self.timeout), what)) from None
        except OSError as e:
            raise self._lost(ConnectionLost("%s: send failed: %s" % (what, e), what)) from None

    def _fill(self, what: str, received: bytes) -> None:
        assert self._sock is not None
        try:
            chunk = self._sock.recv(65536)
        except socket.timeout:
            raise self._lost(ServerTimeout("%s: no reply within %g s" % (what, self.timeout),
                                           what, _shown(received) or None)) from None
        except OSError as e:
            raise self._lost(ConnectionLost("%s: receive failed: %s" % (what, e), what,
                                            _shown(received) or None)) from None
        if not chunk:
            raise self._lost(ConnectionLost("%s: the server closed the connection" % what,
                                            what, _shown(received) or None))
        self._pending += chunk

    def _recv_exact(self, n: int, what: str) -> bytes:
        if self._sock is None:
            raise ConnectionLost(what + ": not connected", what)
        parts = []
        got = 0
        while True:
            take = self._pending[:n - got]
            self._pending = self._pending[len(take):]
            parts.append(take)
            got += len(take)
            if got == n:
                return b"".join(parts)
            self._fill(what, b"".join(parts))

    def _recv_line(self, what: str) -> str:
        if self._sock is None:
            raise ConnectionLost(what + ": not connected", what)
        while True:
            end = self._pending.find(b"\n", 0, MAX_REPLY_LINE_SIZE)
            if end >= 0:
                line, self._pending = self._pending[:end + 1], self._pending[end + 1:]
                return line.decode("latin-1")
            if len(self._pending) >= MAX_REPLY_LINE_SIZE:
                raise self._lost(ProtocolError(
                    "%s: reply line longer than %d bytes" % (what, MAX_REPLY_LINE_SIZE),
                    what, _shown(self._pending)))
            self._fill(what, self._pending)

    def _binary(self, request: bytes, reply_size: int, what: str) -> bytes:
        self._send(request, what)
        return self._recv_exact(reply_size, what)

    def _line_request(self, request: str, data: bytes = b"") -> str:
        what = _shown(request)
        if (not request or ord(request[0]) <= 7 or not request.endswith("\n")
                or request.index("\n") != len(request) - 1):
            raise UsageError("%r is not a text request of one line" % what, what)
        raw = request.encode("latin-1") + bytes(data)
        if len(raw) > MAX_REQUEST_SIZE:
            raise UsageError("%s: request larger than %d bytes" % (what, MAX_REQUEST_SIZE), what)
        self._send(raw, what)
        line = self._recv_line(what)
        if line == "0 unknown_command\n":
            raise self._lost(ProtocolError("%s: the server does not know this command" % what,
                                           what, _shown(line)))
        return line

    def _text(self, request: str, fmt: str, data: bytes = b"") -> List[Field]:
        line = self._line_request(request, data)
        what = _shown(request)
        if line == "0\n" and fmt != "0":
            raise RefusedError("%s: refused (no such probe or cookie id)" % what, what, "0")
        fields = parse_reply_line(line, fmt)
        if fields is None:
            raise self._lost(ProtocolError("%s: unexpected reply '%s'" % (what, _shown(line)),
                                           what, _shown(line)))
        return fields

    def _text_result(self, request: str, fmt: str, data: bytes = b"") -> List[Field]:
        fields = self._text(request, fmt, data)
        result = fields[0]
        assert isinstance(result, int)
        if result < 0:
            what = _shown(request)
            raise TargetError("%s: the probe answered %d" % (what, result), what,
                              "1 %d" % result, result)
        return fields

    def raw_text(self, request: str) -> str:
        """Sends any text request (with its line feed) and returns its reply
        line, for commands this package has no call for."""
        return self._line_request(request)

    # --- Binary commands ------------------------------------------------------

    def refresh(self) -> None:
        """Binary command 0: the server enumerates its probes again."""
        what = "refresh (binary command 0)"
        status = _u32(self._binary(bytes(4), 4, what))
        if status != STATUS_OK:
            raise RefusedError("%s: status 0x%x" % (what, status), what, "0x%x" % status)

    def probe_count(self) -> int:
        """Binary command 1."""
        return _u32(self._binary(bytes([1, 0, 0, 0]), 4, "probe count (binary command 1)"))

    def describe(self, position: int) -> DeviceInfo:
        """Binary command 2: the record of the probe at `position`."""
        what = "describe probe %d (binary command 2)" % position
        if not 0 <= position <= 127:
            raise UsageError(what + ": position out of range 0..127", what)
        request = struct.pack("<BBxxI", 2, position, DEVICE_INFO_SIZE)
        reply = self._binary(request, 4 + DEVICE_INFO_SIZE, what)
        status = _u32(reply)
        if status == STATUS_NO_PROBE:
            raise ProbeNotFound(what + ": no probe at that position", what, "0x%x" % status)
        if status != STATUS_OK:
            raise self._lost(ProtocolError("%s: status 0x%x" % (what, status), what,
                                           "0x%x" % status))
        info = parse_device_info(reply[4:])
        assert info is not None
        return info

    def open(self, probe_id: int, exclusive: bool = False) -> int:
        """Binary command 3: a cookie id for the probe. Access is always
        shared; `exclusive` is only passed on."""
        what = "open probe %08x (binary command 3)" % _check_u32("probe id", probe_id)
        reply = self._binary(struct.pack("<BxxxIB3x", 3, probe_id, 1 if exclusive else 0), 8,
                             what)
        status = _u32(reply)
        if status != STATUS_OK:
            raise RefusedError("%s: status 0x%x (no such probe, or it cannot be opened)"
                               % (what, status), what, "0x%x" % status)
        return _u32(reply, 4)

    def close_cookie(self, cookie: int) -> None:
        """Binary command 4: ends an association without touching the
        probe's mode."""
        what = "close cookie id %d (binary command 4)" % _check_u32("cookie id", cookie)
        status = _u32(self._binary(struct.pack("<BxxxI", 4, cookie), 4, what))
        if status != STATUS_OK:
            raise self._lost(ProtocolError("%s: status 0x%x" % (what, status), what,
                                           "0x%x" % status))

    def forward(self, cookie: int, block: bytes, kind: ForwardKind, data: bytes = b"",
                read_size: int = 0) -> bytes:
        """Binary command 5: forwards a 16-byte probe command block, with
        `data` after it for a write, and returns `read_size` bytes for the
        read kinds. A status other than 1 is a TargetError."""
        block = bytes(block)
        if len(block) > 16:
            raise UsageError("probe command block of %d bytes: at most 16" % len(block))
        block = block.ljust(16, b"\0")
        what = "probe command %02X %02X (binary command 5)" % (block[0], block[1])
        kind = ForwardKind(kind)
        reads = kind != ForwardKind.WRITE
        if (reads and (not 0 <= read_size <= MAX_FORWARD_DATA or data)) or \
                (not reads and (32 + len(data) > MAX_REQUEST_SIZE or read_size)):
            raise UsageError(what + ": data size out of the server's limits", what)
        size = read_size if reads else len(data)
        request = struct.pack("<BxxxI16sB3xI", 5, _check_u32("cookie id", cookie), block,
                              int(kind), size) + bytes(data)
        reply = self._binary(request, 4 + read_size if reads else 4, what)
        status = _u32(reply)
        if status != STATUS_OK:
            raise TargetError("%s: status 0x%x" % (what, status), what, "0x%x" % status, status)
        return reply[4:]

    def server_version(self, client_version: int = 1) -> ServerVersion:
        """Binary command 6."""
        what = "server version (binary command 6)"
        reply = self._binary(struct.pack("<BB14x", 6, client_version & 0xFF), 16, what)
        words = struct.unpack("<4I", reply)
        if words[0] != STATUS_OK:
            raise self._lost(ProtocolError("%s: status 0x%x" % (what, words[0]), what,
                                           "0x%x" % words[0]))
        return ServerVersion(words[1] & 0xFF, words[2] & 0xFF, words[3] & 0xFF)

    def client_count(self, probe_id: int) -> int:
        """Binary command 7: the number of cookie ids open on the probe."""
        what = "client count of probe %08x (binary command 7)" % _check_u32("probe id", probe_id)
        return _u32(self._binary(struct.pack("<BxxxI", 7, probe_id), 4, what))

    def list_probes(self, refresh: bool = True) -> List[ProbeEntry]:
        """Every attached probe with its record and client count; the server
        enumerates its probes first unless `refresh` is False."""
        if refresh:
            self.refresh()
        entries = []
        for position in range(min(self.probe_count(), 128)):
            try:
                info = self.describe(position)
            except ProbeNotFound:   # removed meanwhile: the list ends here
                break
            entries.append(ProbeEntry(position, info, self.client_count(info.probe_id)))
        return entries

    # --- Text commands: probes, associations, server ---------------------------

    def tcp_client_count(self) -> int:
        """get-nb-tcp-client: the number of connected clients."""
        return int(self._text("get-nb-tcp-client\n", "1 %d")[0])

    def open_device(self, probe_id: int) -> int:
        """open-device: a cookie id, as binary command 3 gives."""
        request = "open-device %x\n" % _check_u32("probe id", probe_id)
        return int(self._text(request, "1 %d")[0]) & 0xFFFFFFFF

    def close_device(self, cookie: int) -> None:
        """close-device: takes the probe out of its debug mode (even while
        other clients hold it) and ends the association."""
        self._text("close-device %d\n" % _check_u32("cookie id", cookie), "1")

    def register_client(self, name: str) -> None:
        """register-client: the name the server logs this client by."""
        if not 1 <= len(name) <= 49 or not all(0x20 < ord(c) < 0x7F for c in name):
            raise UsageError("register-client %r: a name is 1 to 49 printable characters, "
                             "no blanks" % name)
        self._text("register-client %s\n" % name, "1")

    def server_banner(self) -> str:
        """get-version: the server's banner line."""
        return self._line_request("get-version\n")[:-1]

    # --- Text commands: target control ----------------------------------------
    # The first field of these replies is the probe operation's result:
    # negative is a TargetError.

    def probe_version(self, cookie: int) -> ProbeVersion:
        f = self._text_result("zolvix-tcp-version %d\n" % cookie, "1 %d %s %d %d %d %x %x")
        return ProbeVersion(str(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5]), int(f[6]))

    def target_voltage(self, cookie: int) -> float:
        return float(self._text_result("zolvix-tcp-check-voltage %d\n" % cookie, "1 %d %f")[1])

    def current_mode(self, cookie: int) -> int:
        request = "zolvix-usb-current-mode %d\n" % cookie
        mode = int(self._text_result(request, "1 %d %d")[1])
        if not 0 <= mode <= 255:
            raise self._lost(ProtocolError("%s: mode byte %d out of range"
                                           % (_shown(request), mode), _shown(request)))
        return mode

    def mode_enter(self, cookie: int, mode: ModeType) -> None:
        self._text_result("zolvix-usb-mode-enter %d %d\n" % (cookie, int(mode)), "1 %d")

    def mode_leave(self, cookie: int, mode: ModeType) -> None:
        self._text_result("zolvix-usb-mode-leave %d %d\n" % (cookie, int(mode)), "1 %d")

    def exit_mode(self, cookie: int) -> None:
        self._text_result("zolvix-exit-mode %d\n" % cookie, "1 %d 0")

    def init_mode(self, cookie: int, transport: Transport = Transport.SWD,
                  under_reset: bool = False) -> None:
        """zolvix-usb-init-mode: brings the probe into debug mode."""
        self._text_result("zolvix-usb-init-mode %d %d %d\n"
                          % (cookie, 1 if under_reset else 0, int(transport)), "1 %d")

    def assert_srst(self, cookie: int, level: int) -> None:
        self._text_result("zolvix-tcp-assert-srst %d %d\n" % (cookie, level), "1 %d")

    def reset(self, cookie: int) -> None:
        self._text_result("zolvix-usb-reset %d\n" % cookie, "1 %d")

    def idcode(self, cookie: int, ap: int = 0) -> int:
        return int(self._text_result("zolvix-usb-idcode %d %d\n" % (cookie, ap), "1 %d %x")[1])

    def _state(self, request: str) -> TargetState:
        value = int(self._text(request, "1 %d")[0])
        if not 0 <= value <= 4:
            raise self._lost(ProtocolError("%s: unknown target state %d"
                                           % (_shown(request), value), _shown(request)))
        return TargetState(value)

    def target_status(self, cookie: int) -> TargetState:
        """zolvix-usb-get-status."""
        return self._state("zolvix-usb-get-status %d\n" % cookie)

    def target_state(self, cookie: int) -> TargetState:
        """zolvix-usb-state."""
        return self._state("zolvix-usb-state %d\n" % cookie)

    def set_swd_divisor(self, cookie: int, divisor: int) -> None:
        if not 0 <= divisor <= 0xFFFF:
            raise UsageError("SWD clock divisor %r: expected 0..65535" % divisor)
        self._text_result("zolvix-usb-set-swdclk %d %d\n" % (cookie, divisor), "1 %d")

    def speed(self, cookie: int, khz: int, query: bool) -> int:
        """zolvix-tcp-speed: the debug clock in kHz that applies (or would,
        with `query`)."""
        # The server reads both numbers in hexadecimal.
        request = "zolvix-tcp-speed %d %x %x\n" % (cookie, _check_u32("kHz", khz),
                                                   1 if query else 0)
        return int(self._text(request, "1 %d")[0]) & 0xFFFFFFFF

    def init_core(self, cookie: int, ap: int = 0) -> None:
        request = "zolvix-tcp-init-core %d %d\n" % (cookie, ap)
        # The result comes in hexadecimal: -4 reads fffffffc.
        value = int(self._text(request, "1 %x")[0])
        if value >= 2**31:
            what = _shown(request)
            raise TargetError("%s: the probe answered %d" % (what, value - 2**32), what,
                              "1 %x" % value, value - 2**32)

    def close_core(self, cookie: int, ap: int = 0) -> None:
        self._text_result("zolvix-tcp-close-core %d %d\n" % (cookie, ap), "1 %d")

    def config_trace(self, cookie: int, enabled: bool, hz: int = 0) -> int:
        """zolvix-config-trace with the UART pin protocol: the SWO frequency
        in Hz that applies (0 asks for the highest)."""
        if not 0 <= hz < 2**31:
            raise UsageError("trace frequency %r Hz: out of range" % hz)
        fields = self._text_result("zolvix-config-trace %d %d 2 1 %d\n"
                                   % (cookie, 1 if enabled else 0, hz), "1 %d %d")
        return int(fields[1])

    def trace_read(self, cookie: int, max_bytes: int = MAX_FORWARD_DATA) -> bytes:
        """The waiting trace bytes (at most max_bytes), through forwarded
        probe commands whose replies have exact lengths: the count of waiting
        bytes, then a read of the trace endpoint. (The text command's reply
        does not say how many bytes follow its line.)"""
        count = self.forward(cookie, b"\xF2\x42", ForwardKind.READ, read_size=2)
        n = min(count[0] | count[1] << 8, max_bytes, MAX_FORWARD_DATA)
        if n <= 0:
            return b""
        return self.forward(cookie, b"", ForwardKind.READ_TRACE, read_size=n)

    # --- Text commands: memory and registers ----------------------------------

    def read_debug_reg(self, cookie: int, address: int, ap: int = 0) -> int:
        request = "zolvix-tcp-read-debug-reg %d %x %d\n" % (cookie, _check_u32("address", address),
                                                           ap)
        return int(self._text_result(request, "1 %d %x")[1])

    def write_debug_reg(self, cookie: int, address: int, value: int, ap: int = 0) -> None:
        self._text_result("zolvix-tcp-write-debug-reg %d %x %x %d\n"
                          % (cookie, _check_u32("address", address), _check_u32("value", value),
                             ap), "1 %d")

    def read_reg(self, cookie: int, number: int, ap: int = 0) -> int:
        return int(self._text_result("zolvix-tcp-read-reg %d %x %d\n" % (cookie, number, ap),
                                     "1 %d %x")[1])

    def write_reg(self, cookie: int, number: int, value: int, ap: int = 0) -> None:
        self._text_result("zolvix-tcp-write-reg %d %x %x %d\n"
                          % (cookie, number, _check_u32("value", value), ap), "1 %d")

    def rw_status(self, cookie: int) -> None:
        """zolvix-usb-get-rw-status: the status of the last memory transfer;
        a failure is a TargetError."""
        self._text_result("zolvix-usb-get-rw-status %d\n" % cookie, "1 %d")

    def _read_piece(self, cookie: int, address: int, size: int, count: int, ap: int) -> bytes:
        request = "zolvix-tcp-read-mem %d %x %x %x %d\n" % (cookie, address, size, count, ap)
        what = _shown(request)
        line = self._line_request(request)
        fields = parse_reply_line(line, "1 %d %d")
        if fields is None or fields[1] != size * count:
            raise self._lost(ProtocolError("%s: unexpected reply '%s'" % (what, _shown(line)),
                                           what, _shown(line)))
        data = self._recv_exact(size * count, what)
        result = int(fields[0])
        if result < 0:
            raise TargetError("%s: the probe answered %d" % (what, result), what,
                              _shown(line), result)
        return data

    def read_memory(self, cookie: int, address: int, length: int,
                    progress: Optional[Progress] = None, ap: int = 0) -> bytes:
        """Memory of any length and alignment, split into requests within the
        server's limits (word accesses for the aligned middle, byte accesses
        for an unaligned head and tail). `progress` is called after each."""
        _check_u32("address", address)
        if length < 0 or address + length > 2**32:
            raise UsageError("read of %d bytes at 0x%08x: beyond the 4 GiB address space"
                             % (length, address))
        out = bytearray()
        for offset, size, count in _pieces(address, length, MAX_READ_REQUEST):
            out += self._read_piece(cookie, address + offset, size, count, ap)
            if progress is not None:
                progress(len(out), length)
        return bytes(out)

    def write_memory(self, cookie: int, address: int, data: bytes,
                     progress: Optional[Progress] = None, ap: int = 0) -> None:
        """Writes memory of any length and alignment, split like
        read_memory()."""
        _check_u32("address", address)
        data = bytes(data)
        if address + len(data) > 2**32:
            raise UsageError("write of %d bytes at 0x%08x: beyond the 4 GiB address space"
                             % (len(data), address))
        done = 0
        for offset, size, count in _pieces(address, len(data), MAX_WRITE_REQUEST):
            self._text_result("zolvix-tcp-write-mem %d %x %x %x %d\n"
                              % (cookie, address + offset, size, count, ap), "1 %d",
                              data[offset:offset + size * count])
            done += size * count
            if progress is not None:
                progress(done, len(data))

    # --- Probes -------------------------------------------------------------

    def find_probe(self, selector: Union[str, int, None] = None, *, serial: Optional[str] = None,
                   probe_id: Optional[int] = None,
                   position: Optional[int] = None) -> ProbeEntry:
        """The attached probe a selection names (the list is refreshed first).

        `selector` is a serial text, a probe id in hexadecimal (with or
        without 0x) or a position in decimal; an int is a position. A
        selector that names different probes in different ways is refused
        with AmbiguousProbe, as is no selection while several probes are
        attached. The keywords name one way only."""
        probes = self.list_probes()
        named = [k for k, v in (("serial", serial), ("probe_id", probe_id),
                                ("position", position), ("selector", selector))
                 if v is not None]
        if len(named) > 1:
            raise UsageError("name a probe one way only, not by %s" % " and ".join(named))
        if not named:
            if not probes:
                raise ProbeNotFound("no probe attached to the server at %s" % self.address)
            if len(probes) > 1:
                raise AmbiguousProbe(
                    "%d probes attached; choose one:%s" % (
                        len(probes), "".join("\n  " + str(p) for p in probes)), probes)
            return probes[0]
        if serial is not None:
            matches = [p for p in probes if p.serial == serial]
            wanted = "serial %s" % serial
        elif probe_id is not None:
            matches = [p for p in probes if p.probe_id == probe_id]
            wanted = "probe id %08x" % probe_id
        elif position is not None or isinstance(selector, int):
            where = position if position is not None else selector
            matches = [p for p in probes if p.position == where]
            wanted = "position %s" % where
        else:
            assert isinstance(selector, str)
            matches = []
            for p in probes:
                if (p.serial == selector or p.position == _decimal(selector)
                        or p.probe_id == _hexadecimal(selector)):
                    matches.append(p)
            wanted = "'%s'" % selector
            if len(matches) > 1:
                raise AmbiguousProbe(
                    "%s names %d probes (as serial, id or position):%s" % (
                        wanted, len(matches), "".join("\n  " + str(p) for p in matches)),
                    matches)
        if not matches:
            raise ProbeNotFound("no probe matches %s (%d attached)" % (wanted, len(probes)))
        return matches[0]

    def open_probe(self, selector: Union[str, int, None] = None, *,
                   serial: Optional[str] = None, probe_id: Optional[int] = None,
                   position: Optional[int] = None, transport: Transport = Transport.SWD,
                   debug: bool = True) -> "Probe":
        """Opens the probe a selection names (see find_probe()), in debug mode
        unless `debug` is False. The probe is shared with other clients; close
        it with Probe.close() or use it as a context manager."""
        from .probe import Probe
        if self._probe is not None and not self._probe.closed:
            raise UsageError("this connection has a probe open already; the server routes most "
                             "probe commands to a connection's first probe, so open another "
                             "probe on another connection")
        entry = self.find_probe(selector, serial=serial, probe_id=probe_id, position=position)
        self._probe = Probe(self, entry, transport, debug)
        return self._probe


def _decimal(text: str) -> Optional[int]:
    return int(text) if text.isascii() and text.isdigit() and len(text) <= 3 else None


def _hexadecimal(text: str) -> Optional[int]:
    digits = text[2:] if text[:2].lower() == "0x" else text
    if not digits or len(digits) > 8 or not all(c in "0123456789abcdefABCDEF" for c in digits):
        return None
    return int(digits, 16)


def connect(address: Union[Address, str, None] = None, timeout: float = DEFAULT_TIMEOUT,
            name: Optional[str] = "python") -> Connection:
    """A connection to the server at `address` ("HOST:PORT"; by default
    ZOLVIX_SERVER, else 127.0.0.1:7184)."""
    return Connection(address, timeout, name)
