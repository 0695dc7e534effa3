# gdb-multiarch script of the end-to-end test: drives the real gdb against
# zolvix-gdbserver and checks what it sees. Run by gdb_e2e.sh with
#   GDB_E2E_PORT   the bridge's port
#   GDB_E2E_ZOLVIX the zolvix command with its --server option
#   GDB_E2E_PEEK   a client that reads target memory and then leaves with the
#                  closing text command (which takes the probe out of debug
#                  mode): PEEK ADDRESS(hex) LENGTH -> the bytes in hex
#   GDB_E2E_SERVER_PID  the server, which the script stops at the end
# and the test program as gdb's file. Any failed check raises, which ends
# gdb with a non-zero status.
import os
import signal
import socket
import subprocess
import threading
import time

import gdb


def run(command):
    out = gdb.execute(command, to_string=True)
    print("(gdb) %s\n%s" % (command, out.rstrip()))
    return out


def check(condition, what):
    if not condition:
        raise gdb.GdbError("CHECK FAILED: " + what)
    print("ok: " + what)


def value(expression):
    return int(gdb.parse_and_eval(expression))


def frame_name():
    return gdb.selected_frame().name()


stops = []
gdb.events.stop.connect(lambda event: stops.append(event))


def last_stop_hit(kind):
    """The breakpoint types (gdb.BP_*) of the last stop's breakpoints."""
    event = stops[-1] if stops else None
    hits = getattr(event, "breakpoints", []) or []
    return any(b.type == kind for b in hits)


def zolvix_u32(address):
    """The word at `address` as `zolvix read` shows it (a hex dump line)."""
    out = subprocess.run(os.environ["GDB_E2E_ZOLVIX"].split() + ["read", "0x%x" % address, "4"],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return int.from_bytes(bytes.fromhex("".join(out.split()[1:5])), "little")


def peek_u32(address):
    out = subprocess.run(os.environ["GDB_E2E_PEEK"].split() + ["%x" % address, "4"],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return int.from_bytes(bytes.fromhex(out.strip()), "little")


run("set pagination off")
run("set confirm off")
run("target extended-remote 127.0.0.1:%s" % os.environ["GDB_E2E_PORT"])

# One gdb at a time: another connection to the bridge is refused, with an
# orderly end even though it sent its first packet at once, as gdb does.
with socket.create_connection(("127.0.0.1", int(os.environ["GDB_E2E_PORT"])), timeout=30) as other:
    other.settimeout(30)
    other.sendall(b"+$qSupported:multiprocess+#c6")
    try:
        refused = other.recv(1) == b""
    except ConnectionResetError:
        refused = False
check(refused, "a second gdb is refused, with an orderly end, while one is connected")

# Registers of the halted core, named as the target description names them.
regs = run("info registers")
for name in ("r0", "r12", "sp", "lr", "pc", "xpsr"):
    check(("\n" + name + " ") in "\n" + regs, "register %s is shown" % name)

# Load the program (bulk memory writes) and start it from its entry, with
# the stack pointer from its vector table.
run("load")
entry = value("&reset_handler") & ~1
check(value("$pc") & ~1 == entry, "load leaves pc at the entry point")
run("set $sp = *(unsigned int *)0")

run("break count_step")
run("continue")
check(last_stop_hit(gdb.BP_BREAKPOINT), "the stop was reported as a breakpoint")
check(frame_name() == "count_step", "continue stops at the breakpoint in count_step")
first = value("counter")
run("continue")
check(frame_name() == "count_step", "second stop in count_step")
second = value("counter")
check(second == first + 1, "counter advanced by one (%d -> %d)" % (first, second))

# Step a line: the body of count_step adds the increment.
run("next")
check(value("counter") == second + 1, "a step over the addition counts once")

# Write a variable and read it back; a second client sees the same value
# through the same server and probe while gdb holds the core halted.
run("set var counter = 1000")
check(value("counter") == 1000, "counter reads back 1000")
check(zolvix_u32(value("&counter")) == 1000, "the zolvix command reads counter 1000")
# Another client reads it too, then leaves with the closing text command.
check(peek_u32(value("&counter")) == 1000, "a client that leaves with close-device reads 1000")

# gdb's bulk writes (X packets up to the announced size, every byte value)
# and reads.
block = bytes(range(256)) * 32
gdb.selected_inferior().write_memory(0x20008000, block)
check(bytes(gdb.selected_inferior().read_memory(0x20008000, len(block))) == block,
      "8 KiB written with X packets read back the same")

# Memory with x and set.
run("set {unsigned int}&idle_spins = 0x12345678")
check("0x12345678" in run("x/wx &idle_spins"), "x shows the word written with set")
run("set {unsigned char}((char *)&idle_spins + 1) = 0xab")
check(value("idle_spins") == 0x1234ab78, "a byte write lands in its word")

# The interrupt byte halts a running core (gdb's Ctrl-C), here sent by
# gdb's own "interrupt" while a plain continue waits.
run("delete")
threading.Timer(0.5, lambda: gdb.post_event(lambda: gdb.execute("interrupt"))).start()
run("continue")
check(getattr(stops[-1], "stop_signal", "") == "SIGINT", "an interrupt stops with SIGINT")

# A watchpoint stops the program where counter is written.
run("set var counter = 1000")
run("watch counter")
run("continue")
check(last_stop_hit(gdb.BP_HARDWARE_WATCHPOINT), "the watchpoint triggered")
# The watchpoint unit halts after the writing instruction and gdb then steps
# one more instruction, so the stop is in count_step or right after its call.
pc = value("$pc")
body = gdb.block_for_pc(value("&count_step") & ~1)
arch = gdb.selected_frame().architecture()
after_call = [i["addr"] + i["length"]
              for i in arch.disassemble(value("&main") & ~1, count=40)
              if "count_step" in i["asm"]]
check(body.start <= pc < body.end or pc in after_call,
      "stopped where counter is written (pc 0x%x)" % pc)
check(value("counter") == 1000 + 1, "counter incremented from 1000")
run("delete")

# Reset, halted at the reset handler.
run("monitor reset halt")
run("maintenance flush register-cache")
check(value("$pc") & ~1 == entry, "monitor reset halt stops at the reset handler")

# Detach: the program runs on for the others.
run("detach")
before = zolvix_u32(value("&counter"))
time.sleep(0.5)
after = zolvix_u32(value("&counter"))
check(after != before, "the program runs after detach (%d -> %d)" % (before, after))

# A second gdb connection on the same bridge; then the server goes away under
# it, which ends the connection without leaving gdb hanging.
run("target extended-remote 127.0.0.1:%s" % os.environ["GDB_E2E_PORT"])
check(value("counter") > 0, "a second connection reads the counter")
server = int(os.environ["GDB_E2E_SERVER_PID"])
os.kill(server, signal.SIGTERM)
deadline = time.time() + 20
while time.time() < deadline:
    try:
        with open("/proc/%d/stat" % server) as stat:
            if stat.read().split(") ")[1].startswith("Z"):
                break
    except OSError:
        break
    time.sleep(0.05)
# The read that meets the lost server fails; gdb then finds the connection
# closed (on that read or the next one) and drops the remote target.
errors = []
for _ in range(2):
    try:
        run("x/wx &counter")
    except gdb.error as e:
        errors.append(str(e))
print("errors after the server went away: %s" % errors)
check(errors and "Cannot access memory" in errors[0], "the read fails once the server is gone")
check(any("Remote connection closed" in e for e in errors), "gdb sees the connection end")
check(gdb.selected_inferior().connection is None, "gdb no longer has a remote connection")
print("GDB-E2E: ALL CHECKS PASSED")
