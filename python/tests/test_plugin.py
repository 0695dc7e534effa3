"""The pytest plugin, used by small example suites run with pytester."""

import pytest

import zolvix

EXAMPLE = """
import pytest

@pytest.mark.needs_probe
def test_memory(zolvix_probe):
    zolvix_probe.write_u32(0x20000040, 0xA5A5A5A5)
    assert zolvix_probe.read_u32(0x20000040) == 0xA5A5A5A5
    zolvix_probe.halt()
    assert zolvix_probe.is_halted()

@pytest.mark.needs_probe
def test_fails_with_the_probe_open(zolvix_probe):
    assert zolvix_probe.clients >= 1
    assert False, "failing on purpose"

def test_connection(zolvix_connection):
    assert len(zolvix_connection.list_probes()) == 2
"""


def probe_use(emu, position):
    with emu.connect() as conn:
        entry = conn.list_probes()[position]
    return entry.clients, emu.control.state(position + 1)["mode"]


def run(pytester, *args):
    return pytester.runpytest("-p", "zolvix.pytest_plugin", "-p", "no:cacheprovider", *args)


def test_fixtures_open_the_probe_and_close_it_after_a_failing_test(pytester, emu):
    before = probe_use(emu, 1)
    pytester.makepyfile(EXAMPLE)
    result = run(pytester, "--zolvix-server", emu.server, "--zolvix-probe", "1")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*failing on purpose*"])
    assert probe_use(emu, 1) == before


def test_probe_held_by_another_tool_is_shared(pytester, emu, monkeypatch):
    monkeypatch.setenv("ZOLVIX_SERVER", emu.server)
    with zolvix.open_probe(0, server=emu.server) as holder:
        holder.write_u32(0x20000040, 0)
        pytester.makepyfile(EXAMPLE)
        result = run(pytester, "--zolvix-probe", holder.entry.serial, "-k", "memory")
        result.assert_outcomes(passed=1)
        # The tool still has the probe, in debug mode, with what the test wrote.
        assert holder.clients == 1 and holder.mode() == zolvix.ProbeMode.DEBUG
        assert holder.read_u32(0x20000040) == 0xA5A5A5A5


@pytest.mark.parametrize("options", [
    ["--zolvix-probe", "NOSUCHPROBE"],              # the server has no such probe
    ["--zolvix-server", "127.0.0.1:1"],             # no server
])
def test_marker_skips_without_a_probe(pytester, emu, options):
    pytester.makepyfile(EXAMPLE)
    args = ["--zolvix-server", emu.server] + options if options[0] != "--zolvix-server" \
        else options
    result = run(pytester, *args, "-k", "memory or fails", "-rs")
    result.assert_outcomes(skipped=2)
    result.stdout.fnmatch_lines(["*no probe matches*" if "NOSUCHPROBE" in options
                                 else "*no zolvix-server*"])


@pytest.mark.parametrize("option, variable, message", [
    ("host:port", None, "--zolvix-server 'host:port': expected HOST:PORT"),
    (None, "::1", "ZOLVIX_SERVER '::1': expected HOST:PORT"),
])
def test_malformed_server_is_a_usage_error(pytester, monkeypatch, option, variable, message):
    if variable is not None:
        monkeypatch.setenv("ZOLVIX_SERVER", variable)
    pytester.makepyfile("def test_nothing(): pass")
    result = run(pytester, *(["--zolvix-server", option] if option else []))
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*" + message + "*"])
