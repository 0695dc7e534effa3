"""Fixtures of the package's tests: the real server on an emulated bus (with
its control socket), and a scripted fake server for replies a real one never
sends."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Union

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PYTHON_DIR))

import zolvix  # noqa: E402

pytest_plugins = ["pytester"]

BUILD_DIR = Path(os.environ.get("ZOLVIX_BUILD_DIR", PYTHON_DIR.parent / "build"))
START_TIMEOUT_S = 30.0
DHCSR = 0xE000EDF0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_listening(port: int) -> bool:
    """True when /proc/net/tcp shows a socket listening on `port` (found
    without connecting, which the server would count as a client)."""
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(path).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                return True
    return False


class Control:
    """Client of the emulated bus's control socket."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __call__(self, line: str) -> List[str]:
        """The data lines of one request; an "error" reply fails the test."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.path)
            f = s.makefile("rw")
            f.write(line + "\n")
            f.flush()
            lines: List[str] = []
            for _ in range(1000):
                reply = f.readline()
                assert reply, "control socket closed during %r" % line
                reply = reply.rstrip("\n")
                if reply == "ok":
                    return lines
                if reply.startswith("error"):
                    pytest.fail("control %r: %s" % (line, reply))
                lines.append(reply)
            pytest.fail("control %r: no end of reply" % line)

    def state(self, probe: int) -> dict:
        """`state N` as a dict: mode, claimed, trace, trace-pending, resets."""
        words = self("state %d" % probe)[0].split()
        assert words[0] == "state"
        return {words[i]: int(words[i + 1]) for i in range(1, len(words), 2)}


class EmuServer:
    def __init__(self, address: zolvix.Address, control: Control, log: Path) -> None:
        self.address = address
        self.server = str(address)
        self.control = control
        self.log = log

    def connect(self, **kwargs: object) -> zolvix.Connection:
        return zolvix.connect(self.address, **kwargs)  # type: ignore[arg-type]


@pytest.fixture(scope="session")
def emu(tmp_path_factory: pytest.TempPathFactory) -> Iterator[EmuServer]:
    """zolvix-server on an emulated bus with two probes: 1 (0483:3748) and
    2 (0483:374B), serials EMUPROBE0000000000000001 and ...2."""
    launcher = BUILD_DIR / "tools" / "zolvix-emu-probe"
    server = BUILD_DIR / "zolvix-server"
    for program in (launcher, server):
        if not os.access(program, os.X_OK):
            pytest.fail("%s is missing: build the tree first (ZOLVIX_BUILD_DIR=%s)"
                        % (program, BUILD_DIR))
    directory = tmp_path_factory.mktemp("emu")
    control_path = str(directory / "control.sock")
    log = directory / "server.log"
    port = free_port()
    process = subprocess.Popen(
        [str(launcher), "-q", "--control", control_path, "--probe", "3748", "--probe", "374B",
         "--", str(server), "-p", str(port), "-l", str(log)],
        stdout=subprocess.DEVNULL, stderr=open(directory / "launcher.err", "wb"))
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not (port_listening(port) and os.path.exists(control_path)):
            if process.poll() is not None:
                pytest.fail("the emulated server ended with status %d: %s" % (
                    process.returncode, (directory / "launcher.err").read_text()))
            if time.monotonic() > deadline:
                pytest.fail("the emulated server did not listen within %g s" % START_TIMEOUT_S)
            time.sleep(0.05)
        yield EmuServer(zolvix.Address("127.0.0.1", port), Control(control_path), log)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def probe_serial() -> Callable[[int], str]:
    return lambda number: "EMUPROBE%016d" % number


# --- A scripted fake server ---------------------------------------------------

Reply = Union[bytes, None, Callable[[socket.socket], None]]
BINARY_REQUEST_SIZES = {0: 4, 1: 4, 2: 8, 3: 12, 4: 8, 6: 16, 7: 8}


class FakeServer:
    """Accepts one connection and answers each request with the next scripted
    reply: bytes to send, None to send nothing and wait until the client
    leaves, or a function given the socket. The requests are kept."""

    def __init__(self, replies: List[Reply]) -> None:
        self.replies = list(replies)
        self.requests: List[bytes] = []
        self.conn: Optional[socket.socket] = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.address = zolvix.Address("127.0.0.1", self.listener.getsockname()[1])
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read_request(self, f) -> bytes:  # type: ignore[no-untyped-def]
        first = f.read(1)
        if not first:
            return b""
        if first[0] in BINARY_REQUEST_SIZES:
            return first + f.read(BINARY_REQUEST_SIZES[first[0]] - 1)
        return first + f.readline()

    def _serve(self) -> None:
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.conn = conn
        with conn:
            conn.settimeout(10)
            f = conn.makefile("rb")
            try:
                for reply in self.replies:
                    request = self._read_request(f)
                    if not request:
                        return
                    self.requests.append(request)
                    if reply is None:
                        conn.recv(1)   # until the client leaves (or 10 s)
                        return
                    if callable(reply):
                        reply(conn)
                    else:
                        conn.sendall(reply)
                conn.recv(1)
            except OSError:
                pass

    def close(self) -> None:
        self.listener.close()
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(timeout=15)


@pytest.fixture
def fake_server() -> Iterator[Callable[[List[Reply]], FakeServer]]:
    servers: List[FakeServer] = []

    def start(replies: List[Reply]) -> FakeServer:
        servers.append(FakeServer(replies))
        return servers[-1]

    yield start
    for s in servers:
        s.close()
