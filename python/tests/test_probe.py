"""The package against the real server on an emulated bus."""

import pytest

import zolvix
from conftest import DHCSR

SRAM = 0x20000000


def test_list_shows_both_probes_with_their_records_and_clients(emu, probe_serial):
    with emu.connect() as conn:
        probes = conn.list_probes()
        assert [(p.position, p.serial, p.vendor_id, p.product_id, p.clients) for p in probes] == [
            (0, probe_serial(1), 0x0483, 0x3748, 0),
            (1, probe_serial(2), 0x0483, 0x374B, 0),
        ]
        with zolvix.open_probe(1, server=emu.server):
            assert [p.clients for p in conn.list_probes()] == [0, 1]


def test_probe_is_found_by_serial_id_or_position(emu, probe_serial):
    with emu.connect() as conn:
        second = conn.list_probes()[1]
        for selector in (probe_serial(2), "%08x" % second.probe_id, "0x%08X" % second.probe_id,
                         "1", 1):
            assert conn.find_probe(selector) == second
        assert conn.find_probe(probe_id=second.probe_id) == second
        with pytest.raises(zolvix.AmbiguousProbe, match="2 probes attached") as raised:
            conn.find_probe()
        assert len(raised.value.candidates) == 2
        with pytest.raises(zolvix.ProbeNotFound, match="no probe matches 'NOSUCHPROBE'"):
            conn.find_probe("NOSUCHPROBE")
        with pytest.raises(zolvix.UsageError, match="one way only"):
            conn.find_probe("1", serial=probe_serial(2))


def test_one_mebibyte_written_and_read_back_with_progress(emu):
    # An unaligned start and length: byte pieces at both ends, words between.
    data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range((1 << 20) + 3))
    address = SRAM + 0x10001
    written, read = [], []
    with zolvix.open_probe(0, server=emu.server) as probe:
        probe.write_memory(address, data, lambda done, total: written.append((done, total)))
        assert probe.read_memory(address, len(data),
                                 lambda done, total: read.append((done, total))) == data
        # The bytes just outside were not touched.
        around = probe.read_memory(address - 1, 1) + probe.read_memory(address + len(data), 1)
    with zolvix.open_probe(0, server=emu.server) as probe:
        assert probe.read_memory(address - 1, 1) + probe.read_memory(address + len(data), 1) \
            == around
    for calls, limit in ((written, 31744), (read, 65536)):
        dones = [done for done, _ in calls]
        assert dones == sorted(dones) and dones[-1] == len(data)
        assert all(total == len(data) for _, total in calls)
        assert max(b - a for a, b in zip([0] + dones, dones)) <= limit
        assert len(calls) >= len(data) // limit


def test_words_and_registers(emu):
    with zolvix.open_probe(0, server=emu.server) as probe:
        probe.write_words(SRAM + 0x100, [0x12345678, 0xDEADBEEF])
        assert probe.read_u32(SRAM + 0x104) == 0xDEADBEEF
        assert probe.read_memory(SRAM + 0x100, 4) == bytes.fromhex("78563412")
        probe.write_register("r3", 0xCAFEF00D)
        probe.write_register(15, 0x08000101)
        assert probe.read_register(3) == 0xCAFEF00D
        regs = probe.registers()
        assert (regs["r3"], regs["pc"]) == (0xCAFEF00D, 0x08000101)
        assert regs["r4"] == 0xC0DE0004      # never written: the model's value
        for bad in ("r16", "foo", -1):
            with pytest.raises(zolvix.UsageError):
                probe.read_register(bad)
        with pytest.raises(zolvix.UsageError, match="not word aligned"):
            probe.read_u32(SRAM + 2)


def test_probe_facts(emu):
    with zolvix.open_probe(1, server=emu.server) as probe:
        assert probe.target_voltage() == pytest.approx(3.30, abs=0.01)
        assert probe.core_id() == 0x2BA01477
        assert probe.version().vendor_id == 0x0483
        fastest = probe.max_clock()
        assert fastest >= 1000
        assert 0 < probe.set_clock(1000) <= 1000


def test_halt_step_and_run_show_in_dhcsr(emu):
    with zolvix.open_probe(0, server=emu.server) as probe, \
            zolvix.open_probe(0, server=emu.server) as watcher:
        def dhcsr():
            return watcher.read_debug_register(DHCSR)

        probe.run()
        with pytest.raises(zolvix.TargetError, match="not halted"):
            probe.step()
        probe.write_register("pc", 0x100)
        assert probe.halt() == 0x100
        assert dhcsr() & 0x2000F == 0x20003          # S_HALT, C_HALT, C_DEBUGEN
        assert probe.is_halted() and probe.state() == zolvix.TargetState.HALTED
        probe.step()
        assert dhcsr() & 0xF == 0xD                  # C_MASKINTS, C_STEP, C_DEBUGEN
        probe.halt()
        probe.run()
        assert dhcsr() & 0x2000F == 0x1              # running, debug still enabled
        assert not probe.is_halted()


def test_reset_with_halt_catches_the_core_and_puts_demcr_back(emu):
    demcr = 0xE000EDFC
    with zolvix.open_probe(0, server=emu.server) as probe:
        probe.write_debug_register(demcr, 0x01000000)
        probe.run()
        resets = emu.control.state(1)["resets"]
        assert probe.reset(halt=True) == zolvix.TargetState.HALTED
        assert probe.is_halted()
        assert emu.control.state(1)["resets"] == resets + 1
        assert probe.read_debug_register(demcr) == 0x01000000
        probe.run()
        assert probe.reset() != zolvix.TargetState.HALTED
        assert emu.control.state(1)["resets"] == resets + 2


def test_trace_bytes_arrive(emu):
    with zolvix.open_probe(1, server=emu.server) as probe:
        assert probe.start_trace() > 0
        emu.control("trace 2 48656c6c6f")
        received = b""
        for _ in range(100):
            received += probe.read_trace()
            if len(received) >= 5:
                break
        probe.stop_trace()
    assert received == b"Hello"


def test_probe_brought_into_debug_mode_is_given_back(emu):
    mode_before = emu.control.state(2)["mode"]
    assert mode_before != zolvix.ProbeMode.DEBUG
    with zolvix.open_probe(1, server=emu.server) as probe:
        assert probe.mode_found == mode_before and probe.mode() == zolvix.ProbeMode.DEBUG
        assert probe.clients == 1
        probe.leave_debug()
        assert emu.control.state(2)["mode"] != zolvix.ProbeMode.DEBUG
        probe.enter_debug()
        assert emu.control.state(2)["mode"] == zolvix.ProbeMode.DEBUG
    assert emu.control.state(2)["mode"] != zolvix.ProbeMode.DEBUG
    with emu.connect() as conn:
        assert conn.list_probes()[1].clients == 0


def test_probe_held_by_another_client_is_shared_and_left_to_it(emu):
    with zolvix.open_probe(1, server=emu.server) as holder:
        holder.write_u32(SRAM, 0x11111111)
        # Joins a probe in debug mode and leaves it so.
        with zolvix.open_probe(1, server=emu.server) as guest:
            assert guest.mode_found == zolvix.ProbeMode.DEBUG
            assert guest.read_u32(SRAM) == 0x11111111
            assert guest.clients == 2
        assert holder.mode() == zolvix.ProbeMode.DEBUG and holder.clients == 1
        # The first client leaves while a later one still works: the probe
        # stays in debug mode for it.
        later = zolvix.open_probe(1, server=emu.server)
    with later:
        assert later.mode() == zolvix.ProbeMode.DEBUG
        later.write_u32(SRAM, 0x22222222)
        assert later.read_u32(SRAM) == 0x22222222
    # The last client out takes the probe out of debug mode.
    assert emu.control.state(2)["mode"] != zolvix.ProbeMode.DEBUG


def test_probe_is_closed_when_the_block_fails(emu):
    with pytest.raises(RuntimeError):
        with zolvix.open_probe(1, server=emu.server) as probe:
            raise RuntimeError("test failed")
    assert probe.closed
    with emu.connect() as conn:
        assert conn.list_probes()[1].clients == 0
    assert emu.control.state(2)["mode"] != zolvix.ProbeMode.DEBUG
    with pytest.raises(zolvix.UsageError, match="closed"):
        probe.read_u32(SRAM)


def test_one_probe_per_connection(emu):
    with emu.connect() as conn:
        with conn.open_probe(0):
            with pytest.raises(zolvix.UsageError, match="open another probe on another"):
                conn.open_probe(1)
        with conn.open_probe(1) as probe:
            assert probe.entry.position == 1


def test_unplugged_probe_raises_probe_gone(emu):
    emu.control("add 3748")
    number = int(emu.control("list")[-1].split()[1])
    with emu.connect() as conn:
        entry = conn.list_probes()[-1]
        assert entry.serial == "EMUPROBE%016d" % number
        probe = conn.open_probe(probe_id=entry.probe_id)
        probe.write_u32(SRAM, 5)
        emu.control("unplug %d" % number)
        with pytest.raises(zolvix.ProbeGone, match="no longer attached") as raised:
            probe.read_u32(SRAM)
        assert "zolvix-tcp-read-mem" in raised.value.request
        # Its association ended with the probe: closing still works.
        probe.close()
        assert entry.probe_id not in [p.probe_id for p in conn.list_probes()]
        # The connection is still usable.
        assert len(conn.list_probes()) == 2
