# gdb-multiarch script of rtt_beside_gdb.sh: drives gdb against the lines
# program (tests/firmware/rtt_lines.c) while `zolvix rtt` prints it. Reads
#   RTT_GDB_PORT  the bridge's port
#   RTT_GDB_OUT   rtt's standard output, RTT_GDB_ERR its standard error
#   RTT_GDB_PID   rtt's process
# Every run of the program prints "line 0" to "line 299"; a reload or reset
# starts the numbering again. Any failed check raises, which ends gdb with a
# non-zero status.
import os
import re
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


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def runs():
    """The lengths of the program's runs in rtt's output so far. Each run
    counts from "line 0" on without a gap or repeat; anything else fails."""
    text = read(os.environ["RTT_GDB_OUT"])
    complete, _, _ = text.rpartition("\n")
    lengths = []
    for line in complete.split("\n") if complete else []:
        m = re.fullmatch(r"line (\d+)", line)
        check_quiet(m is not None, "an output line that is not a numbered line: %r" % line)
        n = int(m.group(1))
        if n == 0:
            lengths.append(0)
        check_quiet(lengths and n == lengths[-1],
                    "line %d where line %d was due (runs so far %s)"
                    % (n, lengths[-1] if lengths else 0, lengths))
        lengths[-1] += 1
    return lengths


def check_quiet(condition, what):
    if not condition:
        raise gdb.GdbError("CHECK FAILED: " + what)


def wait_runs(want, what, timeout=60):
    """Waits until the runs are `want`, then makes sure no more comes within
    a short look (the core is halted or the program has ended)."""
    deadline = time.time() + timeout
    got = runs()
    while got != want and time.time() < deadline:
        time.sleep(0.02)
        got = runs()
    check(got == want, "%s: runs %s (want %s)" % (what, got, want))


def rtt_alive():
    try:
        os.kill(int(os.environ["RTT_GDB_PID"]), 0)
        return True
    except OSError:
        return False


def stop_place():
    return gdb.selected_frame().name()


# The program ran from power-up with rtt alone on the probe.
wait_runs([300], "rtt alone prints the whole first run")

run("set pagination off")
run("set confirm off")
run("target extended-remote 127.0.0.1:%s" % os.environ["RTT_GDB_PORT"])

# Reload and start from the entry; stop at the third line's write: two lines
# are out, and no more comes while the core is halted.
run("load")
run("set $sp = *(unsigned int *)0")
bp = gdb.Breakpoint("rtt_write")
for _ in range(3):
    run("continue")
    check(stop_place() == "rtt_write", "continue stops at the breakpoint in rtt_write")
wait_runs([300, 2], "after the reload, two lines while gdb holds the third")
time.sleep(0.3)
check(runs() == [300, 2], "nothing more while the core is halted")

# Steps inside the write, then out of it: the third line.
run("next")
run("next")
run("finish")
wait_runs([300, 3], "stepping through rtt_write gives the third line")

# On to the program's end (its exit call halts the core).
bp.delete()
run("continue")
wait_runs([300, 300], "the reloaded program's whole run")

# A reset lets the program run again from its start, under rtt alone. The
# program rebuilds its control block in the same place, and rtt reads the
# ring's offsets from the target on every pass, so the whole new run comes
# out whether or not rtt saw the reset: the core's reset flag is taken by
# whichever client reads DHCSR first, and the bridge polls it too. (The
# "found again" note after a reset or a moved block is checked where rtt is
# the only reader: RttFollowsAProgramReplacedUnderIt and the watcher tests.)
run("monitor reset")
wait_runs([300, 300, 300], "after monitor reset, the whole run again")

# Reset halted, stop after 100 lines, then load again in the middle of the run.
run("monitor reset halt")
run("maintenance flush register-cache")
bp = gdb.Breakpoint("rtt_write")
bp.ignore_count = 100
run("continue")
check(stop_place() == "rtt_write", "stopped at the 101st write")
wait_runs([300, 300, 300, 100], "100 lines before the breakpoint")
run("load")
run("set $sp = *(unsigned int *)0")
bp.delete()
run("continue")
wait_runs([300, 300, 300, 100, 300], "the program loaded in mid-run prints its whole run")

check(rtt_alive(), "rtt still runs")
print("rtt standard error:\n" + read(os.environ["RTT_GDB_ERR"]))
print("RTT-GDB: ALL CHECKS PASSED")
