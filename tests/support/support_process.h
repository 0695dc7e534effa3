// Child processes for the tests and the benchmark: a program started with
// given standard descriptors that dies with this process, waited for with a
// bound, and killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// Starts argv[0] (a path, or a name looked up on PATH) with the arguments
// and the environment of this process, its standard input, output and error
// on in_fd, out_fd and err_fd (which stay open here; pass descriptors above
// 2). The child makes raw system calls only until exec, so this may be
// called from a threaded process and under the umockdev preload library, and
// it is killed when this process ends. A program that cannot be run exits
// with 127. The child's pid, or -1 when it could not be started.
pid_t start_process(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd);

enum class process_state {
    running,
    ended,    // reaped; its wait status was stored
    unknown,  // not a child of this process (already reaped, or never was)
};

// Reaps the child when it has ended, without blocking.
process_state poll_process(pid_t pid, int &wait_status);

// Waits at most timeout_ms for the child to end; `running` when it still
// runs then.
process_state wait_process(pid_t pid, int timeout_ms, int &wait_status);

// SIGKILL and reap; the wait status (0 when the child was not there).
int kill_process(pid_t pid);

}  // namespace test_support
