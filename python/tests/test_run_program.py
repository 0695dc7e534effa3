"""RTT and semihosting on a real Cortex-M3 core in qemu behind the emulated
probe, running the test programs of tests/firmware from power-up."""

from __future__ import annotations

import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Iterator, List, Tuple

import pytest

import zolvix
from conftest import BUILD_DIR, START_TIMEOUT_S, free_port, port_listening
from zolvix.image import read_image
from zolvix.rtt import Rtt, elf_symbol
from zolvix.semihosting import ProgramTimeout, run_until_exit

FIRMWARE_DIR = BUILD_DIR / "tests" / "firmware"
# Far above what the programs need (well under a second when idle).
PROGRAM_LIMIT_S = 60.0
EXPECTED_LINES = ["line %d" % i for i in range(300)]


def firmware(name: str, core: bool = True) -> Path:
    """A test program; `core`: one to run, which needs qemu."""
    if core and shutil.which("qemu-system-arm") is None:
        pytest.skip("qemu-system-arm is not installed: no emulated Cortex-M core")
    path = FIRMWARE_DIR / name
    if not path.exists():
        pytest.skip("%s is missing: arm-none-eabi-gcc is not installed, so the Cortex-M "
                    "test programs were not built" % path)
    return path


@pytest.fixture
def core(tmp_path: Path) -> Iterator[Callable[[Path], zolvix.Probe]]:
    """Starts the server on an emulated probe whose core runs a program from
    power-up; returns the probe opened."""
    processes: List[Tuple[subprocess.Popen, zolvix.Probe]] = []

    def start(program: Path) -> zolvix.Probe:
        launcher = BUILD_DIR / "tools" / "zolvix-emu-probe"
        server = BUILD_DIR / "zolvix-server"
        port = free_port()
        err = tmp_path / "launcher.err"
        process = subprocess.Popen(
            [str(launcher), "-q", "--cortex-m", str(program), "--", str(server), "-p",
             str(port), "-l", str(tmp_path / "server.log")],
            stdout=subprocess.DEVNULL, stderr=open(err, "wb"))
        deadline = time.monotonic() + START_TIMEOUT_S
        while not port_listening(port):
            if process.poll() is not None:
                pytest.fail("the emulated core's server ended with status %d: %s"
                            % (process.returncode, err.read_text()))
            if time.monotonic() > deadline:
                process.kill()
                pytest.fail("the server did not listen within %g s" % START_TIMEOUT_S)
            time.sleep(0.05)
        probe = zolvix.open_probe(server="127.0.0.1:%d" % port)
        processes.append((process, probe))
        return probe

    yield start
    for process, probe in processes:
        probe._close_quietly()
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Output:
    def __init__(self) -> None:
        self.streams = {1: b"", 2: b""}

    def __call__(self, stream: int, data: bytes) -> None:
        self.streams[stream] += data


def test_rtt_lines_read_once_in_order_and_again_after_a_reset(core) -> None:
    program = firmware("rtt_lines.elf")
    probe = core(program)
    # Found by search: the lines come as they are written, each once.
    rtt = Rtt(probe)
    lines = []
    for line in rtt.lines(time_limit=PROGRAM_LIMIT_S):
        lines.append(line)
        if len(lines) == len(EXPECTED_LINES):
            break
    assert lines == EXPECTED_LINES
    assert run_until_exit(probe, PROGRAM_LIMIT_S, Output()) == 0

    # Reset under the reader: the program builds its block anew and the
    # reader, placed by the ELF's symbol, finds it again.
    rtt = Rtt(probe, elf=program)
    assert rtt.address == rtt.find().address
    probe.reset()
    out = Output()
    assert run_until_exit(probe, PROGRAM_LIMIT_S, out, rtt=rtt) == 0
    assert out.streams[1].decode().splitlines() == EXPECTED_LINES


SEMIHOST_STDOUT = b"semihosting: hello\nsemihosting: a buffer of 32 byte\n"
SEMIHOST_STDERR = b"semihosting: to the error stream\n"


def test_semihosting_program_output_and_exit_status(core) -> None:
    probe = core(firmware("semihost_exit.elf"))
    out = Output()
    assert run_until_exit(probe, PROGRAM_LIMIT_S, out) == 3
    assert out.streams == {1: SEMIHOST_STDOUT, 2: SEMIHOST_STDERR}


def test_time_limit_then_a_loaded_program_replaces_the_running_one(core) -> None:
    probe = core(firmware("rtt_lines.elf"))
    # Nobody reads RTT: the program waits for room in its buffer for ever.
    with pytest.raises(ProgramTimeout):
        run_until_exit(probe, 0.5, Output())
    program = firmware("semihost_exit.elf")
    assert probe.load(program) == sum(len(d) for _, d in read_image(program))
    assert probe.is_halted()
    probe.reset(halt=True)
    probe.run()
    out = Output()
    assert run_until_exit(probe, PROGRAM_LIMIT_S, out) == 3
    assert out.streams == {1: SEMIHOST_STDOUT, 2: SEMIHOST_STDERR}


def flatten(pieces) -> dict:
    return {at + i: b for at, data in pieces for i, b in enumerate(data)}


def test_image_files_and_the_rtt_symbol() -> None:
    elf = firmware("rtt_lines.elf", core=False)
    # The symbol listing the build made with the toolchain's nm.
    listing = {line.split()[2]: int(line.split()[0], 16)
               for line in elf.with_suffix(".sym").read_text().splitlines()}
    assert elf_symbol(elf) == listing["zolvix_rtt"]
    assert elf_symbol(elf, "bss_end") == listing["bss_end"] != listing["zolvix_rtt"]
    assert elf_symbol(firmware("semihost_exit.elf", core=False)) is None
    # ELF and Intel HEX of one program hold the same bytes.
    elf_bytes = flatten(read_image(elf))
    assert len(elf_bytes) > 256
    assert flatten(read_image(elf.with_suffix(".hex"))) == elf_bytes
    raw = read_image(elf.with_suffix(".sym"), address=0x30000000)
    assert raw[0][0] == 0x30000000 and raw[0][1] == elf.with_suffix(".sym").read_bytes()
    with pytest.raises(zolvix.UsageError):
        read_image(elf.with_suffix(".sym"))


def test_down_channel_input_is_echoed_back(core) -> None:
    probe = core(firmware("rtt_echo.elf"))
    rtt = Rtt(probe, search=(0x20000000, 0x1000), chunk=256)
    # More than the program's 32-byte down buffer holds at once.
    pending = b"".join(b"message number %d\n" % i for i in range(10))
    expected = b"".join(b"echo: message number %d\n" % i for i in range(10))
    got = b""
    deadline = time.monotonic() + PROGRAM_LIMIT_S
    while len(got) < len(expected) and time.monotonic() < deadline:
        if rtt.block is None:
            try:
                rtt.find()
            except zolvix.RttNotFound:
                time.sleep(0.01)
                continue
        if pending:
            pending = pending[rtt.write(pending):]
        data = rtt.read()
        got += data
        if not data:
            time.sleep(0.002)
    assert got == expected
