"""Probe.flash, erase and flash_info: the zolvix command run on the probe's
server and probe, first as a stand-in script that records what it was given,
then for real on qemu's microbit machine (an nRF51) behind the emulated
probe."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Iterator, List, Tuple

import pytest

import zolvix
from conftest import BUILD_DIR, START_TIMEOUT_S, free_port, port_listening
from test_run_program import firmware
from zolvix.flash import COMMAND_ENVIRONMENT, find_command
from zolvix.image import read_image

ZOLVIX = BUILD_DIR / "client" / "zolvix"
PAGE = 1024
# Far above what a flash of these programs takes (well under a second).
RUN_LIMIT_S = 60.0


# --- A stand-in command ---------------------------------------------------------------

class StandIn:
    """An executable that writes its arguments, one a line, to `args_file`
    and answers with the given output and exit status (a negative one: killed
    by that signal)."""

    def __init__(self, directory: Path, stdout: str, stderr: str = "", status: int = 0,
                 name: str = "zolvix") -> None:
        directory.mkdir(parents=True, exist_ok=True)
        self.path = directory / name
        self.args_file = directory / (name + ".args")
        (directory / (name + ".out")).write_text(stdout)
        (directory / (name + ".err")).write_text(stderr)
        self.path.write_text("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\ncat '%s.out'\n"
                             "cat '%s.err' >&2\n%s\n"
                             % (self.args_file, self.path, self.path,
                                "kill -%d $$" % -status if status < 0 else "exit %d" % status))
        self.path.chmod(0o755)

    def args(self) -> List[str]:
        return self.args_file.read_text().splitlines()


SPANS = '"erased":[{"address":0,"length":2048}],"written":[{"address":0,"length":1100}],' \
        '"skipped":[{"address":2048,"length":1024}],"bytes_written":1100'
FLASH_JSON = '{"chip":"nRF51 (HWID 0x0001)","chip_erase":false,%s,"loader":true,' \
             '"verified":true,"loaded_elsewhere":16,"running":true}\n' % SPANS
ERASE_JSON = '{"chip":"nRF51 (HWID 0x0001)","chip_erase":true,"erased":[{"address":0,' \
             '"length":262144},{"address":268439552,"length":1024}],"written":[],"skipped":[],' \
             '"bytes_written":0}\n'
INFO_JSON = '{"position":1,"id":"b8eee532","chip":{"name":"nRF51 (HWID 0x0001)",' \
            '"family":"nRF51","ram_start":536870912,"ram_size":16384,"flash":[{"name":"code",' \
            '"start":0,"size":262144,"erase_unit":1024,"program_unit":4,"erased_value":255,' \
            '"configuration":false},{"name":"UICR","start":268439552,"size":1024,' \
            '"erase_unit":1024,"program_unit":4,"erased_value":255,"configuration":true}]}}\n'
FLASH_REPORT = zolvix.FlashReport("nRF51 (HWID 0x0001)", False, (zolvix.Span(0, 2048),),
                                  (zolvix.Span(0, 1100),), (zolvix.Span(2048, 1024),), 1100,
                                  True, True, 16, True)
ERASE_REPORT = zolvix.EraseReport("nRF51 (HWID 0x0001)", True,
                                  (zolvix.Span(0, 262144), zolvix.Span(0x10001000, 1024)))
CODE = zolvix.FlashRegion("code", 0, 262144, 1024, 4, 255, False)
UICR = zolvix.FlashRegion("UICR", 0x10001000, 1024, 1024, 4, 255, True)


@pytest.fixture
def second_probe(emu, probe_serial) -> Iterator[zolvix.Probe]:
    """The second of the two emulated probes: a command that is not told
    which probe to use cannot pick it by chance."""
    with zolvix.open_probe(probe_serial(2), server=emu.server) as probe:
        yield probe


@pytest.mark.parametrize("call, tail, stdout, report", [
    (lambda p, z: p.flash("-x.hex", verify=True, reset_run=True, zolvix=z),
     ["flash", "{dir}/-x.hex", "--verify", "--reset-run"], FLASH_JSON, FLASH_REPORT),
    (lambda p, z: p.flash(Path("a.elf"), skip_unchanged=True, chip_erase=True, zolvix=z),
     ["flash", "{dir}/a.elf", "--skip-unchanged", "--chip-erase"], FLASH_JSON, FLASH_REPORT),
    (lambda p, z: p.erase(chip=True, zolvix=z), ["erase", "--chip"], ERASE_JSON, ERASE_REPORT),
    (lambda p, z: p.erase(address=0x3000, length=4096, zolvix=z), ["erase", "0x3000", "4096"],
     ERASE_JSON, ERASE_REPORT),
    (lambda p, z: p.flash_info(zolvix=z), ["info"], INFO_JSON,
     zolvix.Chip("nRF51 (HWID 0x0001)", "nRF51", 0x20000000, 16384, (CODE, UICR))),
    (lambda p, z: p.flash_info(zolvix=z), ["info"], '{"chip":null}', None),
])
def test_command_runs_on_the_probes_server_and_probe(second_probe, tmp_path, monkeypatch, call,
                                                     tail, stdout, report) -> None:
    command = StandIn(tmp_path / "bin", stdout)
    monkeypatch.chdir(tmp_path)
    got = call(second_probe, command.path)
    assert command.args() == [
        "--server", str(second_probe.connection.address),
        "--probe", "0x%08x" % second_probe.entry.probe_id,
        "--timeout", "%d" % (zolvix.DEFAULT_TIMEOUT * 1000), "--quiet", "--json",
    ] + [word.format(dir=tmp_path) for word in tail]
    assert got == report


def test_a_connection_timeout_beyond_the_commands_longest_is_capped(second_probe,
                                                                    tmp_path) -> None:
    command = StandIn(tmp_path, INFO_JSON)
    second_probe.connection.timeout = 7200.0
    second_probe.flash_info(zolvix=command.path)
    args = command.args()
    assert args[args.index("--timeout") + 1] == "3600000"


def test_command_found_by_argument_then_environment_then_path(tmp_path, monkeypatch) -> None:
    on_path = StandIn(tmp_path / "path", "{}")
    named = StandIn(tmp_path / "env", "{}", name="zolvix-built")
    given = StandIn(tmp_path / "arg", "{}", name="zolvix-given")
    monkeypatch.setenv("PATH", str(on_path.path.parent))
    monkeypatch.setenv(COMMAND_ENVIRONMENT, str(named.path))
    assert find_command(given.path) == str(given.path)
    assert find_command() == str(named.path)
    monkeypatch.delenv(COMMAND_ENVIRONMENT)
    assert find_command() == str(on_path.path)
    # A name is looked up on PATH.
    monkeypatch.setenv(COMMAND_ENVIRONMENT, "zolvix")
    assert find_command() == str(on_path.path)

    monkeypatch.setenv(COMMAND_ENVIRONMENT, str(tmp_path / "missing"))
    with pytest.raises(zolvix.CommandNotFound, match="missing, from ZOLVIX_COMMAND"):
        find_command()
    monkeypatch.delenv(COMMAND_ENVIRONMENT)
    monkeypatch.setenv("PATH", str(tmp_path / "env"))
    with pytest.raises(zolvix.CommandNotFound, match="from PATH"):
        find_command()


MESSAGE = "erase at 0x20000000 lies outside the flash of nRF51 (HWID 0x0001)"


@pytest.mark.parametrize("status, stdout, stderr, error, reply", [
    (1, "", "zolvix: %s\n" % MESSAGE, zolvix.TargetError, MESSAGE),
    (2, "", "zolvix: cannot open a.hex: No such file or directory\n", zolvix.UsageError,
     "cannot open a.hex: No such file or directory"),
    (3, "", "zolvix: cannot connect to 127.0.0.1:1: refused\n", zolvix.ConnectError,
     "cannot connect to 127.0.0.1:1: refused"),
    # Neither a refusal nor a usage error: a crash, say.
    (139, "", "", zolvix.ZolvixError, ""),
    (-9, "", "", zolvix.ZolvixError, ""),
    (0, "erased it all\n", "", zolvix.ProtocolError, "erased it all\n"),
    (0, '{"chip":"c","chip_erase":true}', "", zolvix.ProtocolError, None),
    (0, '{"chip":"c","chip_erase":1,"erased":[]}', "", zolvix.ProtocolError, None),
    (0, '{"chip":"c","chip_erase":true,"erased":[{"address":-1,"length":4}]}', "",
     zolvix.ProtocolError, None),
])
def test_failures_raise_the_package_errors_with_the_commands_message(
        second_probe, tmp_path, status, stdout, stderr, error, reply) -> None:
    command = StandIn(tmp_path, stdout, stderr, status)
    with pytest.raises(zolvix.ZolvixError) as raised:
        second_probe.erase(chip=True, zolvix=command.path)
    assert type(raised.value) is error
    assert raised.value.request == "zolvix erase --chip"
    assert str(raised.value).startswith("zolvix erase --chip: ")
    if reply is not None:
        assert raised.value.reply == reply
        assert reply.strip() in str(raised.value)
    if status == 139:
        assert "ended with status 139" in str(raised.value)
    if status == -9:
        assert "killed by signal 9" in str(raised.value)
    # The probe's own association is untouched.
    assert second_probe.clients == 1
    second_probe.write_u32(0x20000000, status & 0xFFFFFFFF)
    assert second_probe.read_u32(0x20000000) == status & 0xFFFFFFFF


@pytest.mark.parametrize("arguments", [
    dict(chip=True, address=0, length=1024),
    dict(),
    dict(address=0x400),
    dict(address=0x400, length=-1024),
    dict(address=True, length=1024),
])
def test_erase_without_a_valid_range_runs_nothing(second_probe, tmp_path, arguments) -> None:
    command = StandIn(tmp_path, ERASE_JSON)
    with pytest.raises(zolvix.UsageError):
        second_probe.erase(zolvix=command.path, **arguments)
    assert not command.args_file.exists()


# --- The real command on an nRF51 -------------------------------------------------------

def symbols(elf: Path) -> dict:
    """The build's symbol listing (nm) of a program."""
    return {line.split()[2]: int(line.split()[0], 16)
            for line in elf.with_suffix(".sym").read_text().splitlines()}


@pytest.fixture
def microbit(tmp_path: Path, monkeypatch) -> Iterator[Callable[[Path], zolvix.Probe]]:
    """The server on two emulated probes, the second on qemu's microbit
    machine running a program from its flash; gives the second probe opened,
    with ZOLVIX_COMMAND naming the build's zolvix."""
    if not os.access(ZOLVIX, os.X_OK):
        pytest.fail("%s is missing: build the tree first" % ZOLVIX)
    monkeypatch.setenv(COMMAND_ENVIRONMENT, str(ZOLVIX))
    started: List[Tuple[subprocess.Popen, zolvix.Probe]] = []

    def start(program: Path) -> zolvix.Probe:
        port = free_port()
        err = tmp_path / "launcher.err"
        process = subprocess.Popen(
            [str(BUILD_DIR / "tools" / "zolvix-emu-probe"), "-q", "--probe", "3748", "--probe",
             "374B", "--machine", "microbit", "--cortex-m", str(program), "--",
             str(BUILD_DIR / "zolvix-server"), "-p", str(port), "-l",
             str(tmp_path / "server.log")],
            stdout=subprocess.DEVNULL, stderr=open(err, "wb"))
        deadline = time.monotonic() + START_TIMEOUT_S
        while not port_listening(port):
            if process.poll() is not None:
                pytest.fail("the microbit's server ended with status %d: %s"
                            % (process.returncode, err.read_text()))
            if time.monotonic() > deadline:
                process.kill()
                pytest.fail("the server did not listen within %g s" % START_TIMEOUT_S)
            time.sleep(0.05)
        probe = zolvix.open_probe("EMUPROBE0000000000000002", server="127.0.0.1:%d" % port)
        started.append((process, probe))
        return probe

    yield start
    for process, probe in started:
        probe._close_quietly()
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def pages_of(program: Path) -> int:
    """How many flash pages the program's image touches."""
    return len({(at + i) // PAGE for at, data in read_image(program) for i in range(len(data))})


def counter_advances(probe: zolvix.Probe, address: int) -> bool:
    first = probe.read_u32(address)
    deadline = time.monotonic() + RUN_LIMIT_S
    while time.monotonic() < deadline:
        if probe.read_u32(address) != first:
            return True
    return False


def test_flashed_program_runs_and_unchanged_pages_are_skipped(microbit) -> None:
    probe = microbit(firmware("counter_nrf51.elf"))
    program = firmware("counter_step3_nrf51.elf")
    at = symbols(program)

    report = probe.flash(program, verify=True, reset_run=True)
    assert report.chip.startswith("nRF51") and not report.chip_erase
    assert report.bytes_written == sum(len(data) for _, data in read_image(program))
    assert report.erased == (zolvix.Span(0, pages_of(program) * PAGE),)
    assert report.verified and report.running and report.skipped == ()
    # The new program runs: it adds 3 each step.
    assert probe.read_u32(at["increment"]) == 3
    assert counter_advances(probe, at["counter"])
    # The command had its own association; this one stayed open.
    assert probe.clients == 1

    again = probe.flash(program, skip_unchanged=True)
    assert (again.erased, again.written, again.bytes_written) == ((), (), 0)
    assert again.skipped == report.erased
    assert not again.running and probe.is_halted()


def test_page_and_chip_erase(microbit) -> None:
    probe = microbit(firmware("counter_nrf51.elf"))
    chip = probe.flash_info()
    assert chip is not None and chip.family == "nRF51"
    assert [(r.name, r.start, r.erase_unit, r.configuration) for r in chip.regions] == [
        ("code", 0, PAGE, False), ("UICR", 0x10001000, PAGE, True)]
    assert probe.read_memory(0, PAGE) != b"\xff" * PAGE

    page = probe.erase(address=0, length=PAGE)
    assert (page.chip_erase, page.erased) == (False, (zolvix.Span(0, PAGE),))
    assert probe.read_memory(0, PAGE) == b"\xff" * PAGE

    probe.flash(firmware("counter_nrf51.elf"))
    whole = probe.erase(chip=True)
    assert whole.chip_erase
    assert whole.erased == tuple(zolvix.Span(r.start, r.size) for r in chip.regions)
    assert probe.read_memory(0, PAGE) == b"\xff" * PAGE


def test_refusals_carry_the_commands_message(microbit, tmp_path) -> None:
    probe = microbit(firmware("counter_nrf51.elf"))
    with pytest.raises(zolvix.UsageError, match="cannot open .*absent.hex"):
        probe.flash(tmp_path / "absent.hex")
    with pytest.raises(zolvix.TargetError, match="0x20000000 lies outside the flash") as raised:
        probe.erase(address=0x20000000, length=PAGE)
    assert raised.value.request == "zolvix erase 0x20000000 1024"
    with pytest.raises(zolvix.TargetError, match="only partly in the range"):
        probe.erase(address=0x100, length=PAGE)
    # Nothing was erased, and the probe is still this test's.
    assert probe.read_memory(0, PAGE) != b"\xff" * PAGE
    assert probe.clients == 1
