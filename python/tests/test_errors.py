"""Failures: no server, replies of the wrong shape, refusals, a server that
goes silent or away. Each raises its own exception saying what was asked and
what came back."""

import socket
import struct

import pytest

import zolvix
from conftest import free_port


def then_close(data):
    """A scripted reply: `data`, then the server closes the connection."""
    def reply(conn):
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
    return reply


def record(probe_id, serial):
    return struct.pack("<I32sHHB", probe_id, serial.encode(), 0x0483, 0x3748, 0)


def test_no_server_is_a_connect_error():
    port = free_port()
    with pytest.raises(zolvix.ConnectError, match="cannot connect to 127.0.0.1:%d: "
                       ".*is zolvix-server running" % port):
        zolvix.connect("127.0.0.1:%d" % port)
    with pytest.raises(zolvix.UsageError):
        zolvix.connect("127.0.0.1:notaport")


# (call on a connection, scripted reply, exception, text in its message,
#  connection still open afterwards)
CASES = [
    pytest.param(lambda c: c.read_reg(1, 15), b"1 0 XYZ\n", zolvix.ProtocolError,
                 "zolvix-tcp-read-reg 1 f 0: unexpected reply '1 0 XYZ'", False, id="bad-field"),
    pytest.param(lambda c: c.read_reg(1, 15), b"1 0 f 7\n", zolvix.ProtocolError,
                 "unexpected reply", False, id="extra-field"),
    pytest.param(lambda c: c.read_reg(1, 15), b"1 -4 0\n", zolvix.TargetError,
                 "zolvix-tcp-read-reg 1 f 0: the probe answered -4", True, id="target-failure"),
    pytest.param(lambda c: c.read_reg(1, 15), b"0\n", zolvix.RefusedError,
                 "refused", True, id="refused"),
    pytest.param(lambda c: c.read_reg(1, 15), b"0 unknown_command\n", zolvix.ProtocolError,
                 "does not know this command", False, id="unknown-command"),
    pytest.param(lambda c: c.read_reg(1, 15), b"1 0 " + b"f" * 300, zolvix.ProtocolError,
                 "longer than 256 bytes", False, id="endless-line"),
    pytest.param(lambda c: c.read_memory(1, 0x20000000, 4), b"1 0 8\n" + bytes(8),
                 zolvix.ProtocolError, "zolvix-tcp-read-mem 1 20000000 4 1 0: unexpected "
                 "reply '1 0 8'", False, id="read-length-differs"),
    pytest.param(lambda c: c.read_memory(1, 0x20000000, 4), b"1 -4 4\n" + bytes(4),
                 zolvix.TargetError, "the probe answered -4", True, id="read-failed"),
    pytest.param(lambda c: c.read_memory(1, 0x20000000, 4), then_close(b"1 0 4\n\x01\x02"),
                 zolvix.ConnectionLost, "the server closed the connection", False,
                 id="data-cut-short"),
    pytest.param(lambda c: c.describe(0), struct.pack("<I", 0x1003) + bytes(41),
                 zolvix.ProbeNotFound, "no probe at that position", True, id="no-probe"),
    pytest.param(lambda c: c.open(5), struct.pack("<II", 4, 0), zolvix.RefusedError,
                 "open probe 00000005 (binary command 3): status 0x4", True, id="open-refused"),
    pytest.param(lambda c: c.close_cookie(5), struct.pack("<I", 7), zolvix.ProtocolError,
                 "status 0x7", False, id="close-status"),
    pytest.param(lambda c: c.target_status(1), b"1 9\n", zolvix.ProtocolError,
                 "unknown target state 9", False, id="state-out-of-range"),
    pytest.param(lambda c: c.init_core(1), b"1 fffffffc\n", zolvix.TargetError,
                 "the probe answered -4", True, id="hex-result"),
]


@pytest.mark.parametrize("call, reply, error, text, stays_open", CASES)
def test_reply_of_the_wrong_shape_or_a_failure(fake_server, call, reply, error, text,
                                               stays_open):
    server = fake_server([reply, b"1 7\n"])
    conn = zolvix.connect(server.address, name=None)
    with pytest.raises(error) as raised:
        call(conn)
    assert text in str(raised.value)
    assert raised.value.request
    assert conn.connected == stays_open
    if stays_open:
        assert conn.tcp_client_count() == 7      # still in step
    conn.close()


def test_bytes_no_request_asked_for_are_a_protocol_error(fake_server):
    server = fake_server([b"1 0 5\n1 0 6\n"])
    with zolvix.connect(server.address, name=None) as conn:
        assert conn.read_reg(1, 0) == 5
        with pytest.raises(zolvix.ProtocolError, match="6 bytes that no request asked for"):
            conn.read_reg(1, 0)
        assert not conn.connected
    assert len(server.requests) == 1


def test_silent_server_is_a_timeout(fake_server):
    server = fake_server([None])
    conn = zolvix.connect(server.address, timeout=0.3, name=None)
    with pytest.raises(zolvix.ServerTimeout, match=r"get-nb-tcp-client: no reply within 0.3 s"):
        conn.tcp_client_count()
    assert not conn.connected
    with pytest.raises(zolvix.ConnectionLost, match="not connected"):
        conn.tcp_client_count()


def test_selector_naming_two_probes_in_different_ways_is_refused(fake_server):
    # Probe A's serial is "1"; probe B is at position 1.
    listing = [struct.pack("<I", 1), struct.pack("<I", 2),
               struct.pack("<I", 1) + record(0xA, "1"), struct.pack("<I", 0),
               struct.pack("<I", 1) + record(0xB, "B"), struct.pack("<I", 0)]
    server = fake_server(listing + listing)
    with zolvix.connect(server.address, name=None) as conn:
        with pytest.raises(zolvix.AmbiguousProbe, match="'1' names 2 probes") as raised:
            conn.find_probe("1")
        assert [p.probe_id for p in raised.value.candidates] == [0xA, 0xB]
        assert conn.find_probe(serial="1").probe_id == 0xA
    assert server.requests[0] == bytes(4)      # the list was refreshed first


def test_requests_outside_the_limits_are_refused_before_sending(fake_server):
    server = fake_server([])
    with zolvix.connect(server.address, name=None) as conn:
        for call in (lambda: conn.read_memory(1, 0xFFFFFFFE, 4),
                     lambda: conn.describe(128),
                     lambda: conn.register_client("two words"),
                     lambda: conn.forward(1, b"\xF2", zolvix.ForwardKind.READ, read_size=40000),
                     lambda: conn.raw_text("a\nb\n")):
            with pytest.raises(zolvix.UsageError):
                call()
        assert conn.connected
    assert server.requests == []
