// Child processes of the tests and the benchmark: what the child gets
// (arguments, environment, standard descriptors, PATH lookup), the bounded
// wait, killing, and the child's death with its parent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support_files.h"
#include "support_process.h"

namespace {

using test_support::kill_process;
using test_support::poll_process;
using test_support::process_state;
using test_support::read_file;
using test_support::start_process;
using test_support::wait_process;

// Far above what starting a shell costs on a loaded machine.
constexpr int kEndMs = 20000;

class ProcessFiles : public ::testing::Test {
 protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zolvix-process-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const char *name : {"/in", "/out", "/err"})
            ::unlink((dir_ + name).c_str());
        ::rmdir(dir_.c_str());
    }
    int open_file(const char *name, int flags)
    {
        return ::open((dir_ + name).c_str(), flags | O_CLOEXEC, 0600);
    }
    std::string dir_;
};

TEST_F(ProcessFiles, ChildGetsArgumentsEnvironmentAndDescriptors)
{
    struct Case {
        std::vector<std::string> argv;
        int code;
        const char *out;
        const char *err;
    };
    const Case cases[] = {
        // Standard input, output and error on the given files; the
        // environment of this process.
        {{"/bin/sh", "-c", "read line; echo \"$line $ZOLVIX_PROCESS_TEST\"; echo err >&2; exit 3"},
         3,
         "from-in from-env\n",
         "err\n"},
        // A name without '/' is looked up on PATH.
        {{"sh", "-c", "echo found"}, 0, "found\n", ""},
        // A program that cannot be run exits with 127.
        {{"/nonexistent/zolvix-no-such-program"}, 127, "", ""},
    };
    ASSERT_EQ(::setenv("ZOLVIX_PROCESS_TEST", "from-env", 1), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const int in_w = open_file("/in", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(in_w, 0);
        ASSERT_EQ(::write(in_w, "from-in\n", 8), 8);
        ::close(in_w);
        const int in = open_file("/in", O_RDONLY);
        const int out = open_file("/out", O_WRONLY | O_CREAT | O_TRUNC);
        const int err = open_file("/err", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
        const pid_t pid = start_process(c.argv, in, out, err);
        for (int fd : {in, out, err})
            ::close(fd);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(wait_process(pid, kEndMs, status), process_state::ended);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_EQ(read_file(dir_ + "/out"), c.out);
        EXPECT_EQ(read_file(dir_ + "/err"), c.err);
        EXPECT_EQ(poll_process(pid, status), process_state::unknown);  // reaped
    }
    ::unsetenv("ZOLVIX_PROCESS_TEST");
}

TEST(Process, WaitEndsAtItsBoundAndKillReaps)
{
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    const pid_t pid = start_process({"sleep", "600"}, null_fd, null_fd, null_fd);
    ::close(null_fd);
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(wait_process(pid, 50, status), process_state::running);
    status = kill_process(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(poll_process(pid, status), process_state::unknown);
    EXPECT_EQ(kill_process(pid), 0);
}

TEST(Process, ChildDiesWithItsParent)
{
    // This process adopts the orphan, so that it can reap it and see how it
    // ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t child = start_process({"sleep", "600"}, null_fd, null_fd, null_fd);
        if (::write(pipe_fds[1], &child, sizeof child) != sizeof child)
            ::_exit(1);
        // Ends once the child runs the program (its death signal is set by
        // then), without reaping it.
        const std::string comm = "/proc/" + std::to_string(child) + "/comm";
        for (int i = 0; i < 4000 && read_file(comm) != "sleep\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t child = -1;
    EXPECT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_GT(child, 0);
    const process_state state = wait_process(child, kEndMs, status);
    if (state == process_state::running)
        kill_process(child);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(state, process_state::ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
