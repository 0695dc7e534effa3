// Child processes for the tests and the benchmark.
#include "support_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char **environ;

namespace test_support {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(5);

// The program's path: as given when it holds a '/', otherwise the first
// executable of that name on PATH.
std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

}  // namespace

pid_t start_process(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd)
{
    if (args.empty() || in_fd < 0 || out_fd < 0 || err_fd < 0)
        return -1;
    // Everything the child needs is made here: after fork it may not
    // allocate.
    std::vector<std::string> all = args;
    all[0] = find_program(all[0]);
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only raw system calls here: this process may have threads, and
        // the preload library wraps some libc calls with a lock.
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::syscall(SYS_getppid) != parent)  // the parent died before prctl
            ::syscall(SYS_exit_group, 127);
        ::syscall(SYS_dup2, in_fd, 0);
        ::syscall(SYS_dup2, out_fd, 1);
        ::syscall(SYS_dup2, err_fd, 2);
        ::syscall(SYS_execve, argv[0], argv.data(), envp.data());
        ::syscall(SYS_exit_group, 127);
    }
    return pid > 0 ? pid : -1;
}

process_state poll_process(pid_t pid, int &wait_status)
{
    if (pid <= 0)
        return process_state::unknown;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        wait_status = status;
        return process_state::ended;
    }
    return r == 0 ? process_state::running : process_state::unknown;
}

process_state wait_process(pid_t pid, int timeout_ms, int &wait_status)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const process_state state = poll_process(pid, wait_status);
        if (state != process_state::running || std::chrono::steady_clock::now() >= deadline)
            return state;
        std::this_thread::sleep_for(kPollStep);
    }
}

int kill_process(pid_t pid)
{
    if (pid <= 0)
        return 0;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

}  // namespace test_support
