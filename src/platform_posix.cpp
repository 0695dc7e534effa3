// Linux side of the platform layer: POSIX sockets and signals.
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The event loop's wait asks epoll rather than select: the kernel's work per
// wait then follows the sockets that are ready, not all the sockets watched.
// The descriptors registered with epoll are kept as a set, so that the
// caller's read set is compared with it in one step and only a change
// (a socket accepted or closed) costs system calls.
struct read_watch {
    int epoll_fd = -1;
    bool unusable = false;  // epoll failed once: select is used from then on
    fd_set registered;      // watched for reading
    fd_set registered_out;  // watched for writing
};

read_watch watch;

bool watch_start()
{
    if (watch.epoll_fd >= 0)
        return true;
    if (watch.unusable)
        return false;
    watch.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (watch.epoll_fd < 0) {
        watch.unusable = true;
        return false;
    }
    FD_ZERO(&watch.registered);
    FD_ZERO(&watch.registered_out);
    return true;
}

void watch_give_up()
{
    close(watch.epoll_fd);
    watch.epoll_fd = -1;
    watch.unusable = true;
}

// Registers the sockets of `set` (reading) and `out` (writing) as they are
// wanted and drops the registered ones that neither holds. A socket is in
// one of the two at most. False when epoll refused one.
bool watch_sync(const fd_set *set, const fd_set *out)
{
    if (std::memcmp(set, &watch.registered, sizeof(fd_set)) == 0 &&
        std::memcmp(out, &watch.registered_out, sizeof(fd_set)) == 0)
        return true;
    for (int fd = 0; fd < FD_SETSIZE; fd++) {
        const bool want_in = FD_ISSET(fd, set);
        const bool want_out = !want_in && FD_ISSET(fd, out);
        const bool has_in = FD_ISSET(fd, &watch.registered);
        const bool has_out = FD_ISSET(fd, &watch.registered_out);
        if (want_in == has_in && want_out == has_out)
            continue;
        epoll_event event{};
        event.events = want_in ? EPOLLIN : EPOLLOUT;
        event.data.fd = fd;
        const int op = !want_in && !want_out ? EPOLL_CTL_DEL
                       : has_in || has_out   ? EPOLL_CTL_MOD
                                             : EPOLL_CTL_ADD;
        if (epoll_ctl(watch.epoll_fd, op, fd, &event) != 0)
            return false;
        FD_CLR(fd, &watch.registered);
        FD_CLR(fd, &watch.registered_out);
        if (want_in)
            FD_SET(fd, &watch.registered);
        if (want_out)
            FD_SET(fd, &watch.registered_out);
    }
    return true;
}

// A socket leaves the watch before it is closed, so that a new socket given
// the same descriptor is registered afresh.
void watch_forget(int fd)
{
    if (watch.epoll_fd < 0 || fd < 0 || fd >= FD_SETSIZE ||
        (!FD_ISSET(fd, &watch.registered) && !FD_ISSET(fd, &watch.registered_out)))
        return;
    epoll_ctl(watch.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    FD_CLR(fd, &watch.registered);
    FD_CLR(fd, &watch.registered_out);
}

}  // namespace

int platform_socket_startup()
{
    return 0;
}

void platform_socket_cleanup() {}

int platform_shutdown_send(SOCKET s)
{
    return shutdown(s, SHUT_WR);
}

int platform_close_socket(SOCKET s)
{
    watch_forget(s);
    return close(s);
}

int platform_last_socket_error()
{
    return errno;
}

bool platform_error_is_would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool platform_recv_may_retry(int error)
{
    return error == EINTR || platform_error_is_would_block(error);
}

bool platform_error_is_resource_shortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int platform_set_nonblocking(SOCKET s)
{
    int on = 1;
    return ioctl(s, FIONBIO, &on);
}

bool platform_socket_fits_fd_set(SOCKET s)
{
    return s >= 0 && s < FD_SETSIZE;
}

bool platform_fd_set_has_room(unsigned watched)
{
    (void)watched;
    return true;
}

bool platform_fd_set_add(SOCKET s, fd_set *set)
{
    if (!platform_socket_fits_fd_set(s))
        return false;
    FD_SET(s, set);
    return true;
}

bool platform_fd_is_set(SOCKET s, fd_set *set)
{
    return platform_socket_fits_fd_set(s) && FD_ISSET(s, set);
}

long platform_recv(SOCKET s, void *buf, size_t len)
{
    return recv(s, buf, len, 0);
}

long platform_send_gathered(SOCKET s, const void *first, size_t first_len, const void *second,
                            size_t second_len)
{
    iovec pieces[2];
    pieces[0].iov_base = const_cast<void *>(first);
    pieces[0].iov_len = first_len;
    pieces[1].iov_base = const_cast<void *>(second);
    pieces[1].iov_len = second_len;
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = 2;
    return sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

namespace {

// The calling thread's signal mask without SIGINT: the mask of every wait.
sigset_t interruptible_mask()
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGINT);
    return mask;
}

timespec timespec_of_ms(unsigned milliseconds)
{
    timespec t{};
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return t;
}

}  // namespace

int platform_wait_socket(SOCKET s, bool for_write, int timeout_ms)
{
    pollfd pfd{};
    pfd.fd = s;
    pfd.events = for_write ? POLLOUT : POLLIN;
    const timespec timeout =
        timespec_of_ms(timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms));
    const sigset_t mask = interruptible_mask();
    int r = ppoll(&pfd, 1, &timeout, &mask);
    if (r <= 0)
        return r;
    return (pfd.revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

void platform_sleep_interruptible(unsigned milliseconds)
{
    const timespec timeout = timespec_of_ms(milliseconds);
    const sigset_t mask = interruptible_mask();
    ppoll(nullptr, 0, &timeout, &mask);
}

void *platform_alloc_cleared(size_t size)
{
    // An anonymous mapping reads as zero and is backed page by page as it
    // is written.
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void platform_free_cleared(void *memory, size_t size)
{
    if (memory != nullptr)
        munmap(memory, size);
}

void platform_sleep_ms(unsigned milliseconds)
{
    timespec req{};
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

namespace {

// Self-pipe: the interrupt handler may run on a thread other than the one in
// the wait (a library's helper thread); a byte in the pipe wakes the wait.
int wake_pipe[2] = {-1, -1};

}  // namespace

void platform_hold_interrupts()
{
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake_pipe[0] = -1;
        wake_pipe[1] = -1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void platform_take_held_interrupt()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGINT) != 1)
        return;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

void platform_interrupt_wake()
{
    if (wake_pipe[1] < 0)
        return;
    int saved_errno = errno;
    char byte = 1;
    ssize_t written = write(wake_pipe[1], &byte, 1);
    (void)written;  // a full pipe already wakes the wait
    errno = saved_errno;
}

void platform_loop_wake()
{
    platform_interrupt_wake();
}

int platform_wait_read_set(fd_set *set, int timeout_ms, fd_set *write_set)
{
    fd_set no_writes;
    if (write_set == nullptr) {
        FD_ZERO(&no_writes);
        write_set = &no_writes;
    }
    // The wait runs with SIGINT unblocked: an interrupt that arrived while it
    // was held back is delivered as the wait starts, so it is never missed.
    // The mask is the one platform_hold_interrupts left, read once.
    static sigset_t wait_mask;
    static bool wait_mask_known = false;
    if (!wait_mask_known) {
        pthread_sigmask(SIG_BLOCK, nullptr, &wait_mask);
        sigdelset(&wait_mask, SIGINT);
        wait_mask_known = true;
    }
    bool watch_pipe = platform_socket_fits_fd_set(wake_pipe[0]);
    if (watch_pipe)
        FD_SET(wake_pipe[0], set);

    int ready;
    if (watch_start() && watch_sync(set, write_set)) {
        static epoll_event events[FD_SETSIZE];
        // Unlike select, epoll's wait also fails with EINTR when the process
        // was only stopped and continued. The interrupt always leaves a byte
        // in the wake pipe, so with the pipe watched the wait goes on: a
        // real interrupt then ends it at once through the pipe.
        do {
            ready = epoll_pwait(watch.epoll_fd, events, FD_SETSIZE, timeout_ms, &wait_mask);
        } while (ready < 0 && errno == EINTR && watch_pipe);
        if (ready >= 0) {
            FD_ZERO(set);
            FD_ZERO(write_set);
            for (int i = 0; i < ready; i++) {
                const int fd = events[i].data.fd;
                FD_SET(fd, FD_ISSET(fd, &watch.registered_out) ? write_set : set);
            }
        }
    } else {
        if (watch.epoll_fd >= 0)
            watch_give_up();
        const timespec timeout =
            timespec_of_ms(timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms));
        ready = pselect(FD_SETSIZE, set, write_set, nullptr, &timeout, &wait_mask);
    }
    if (ready > 0 && watch_pipe && FD_ISSET(wake_pipe[0], set)) {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
        FD_CLR(wake_pipe[0], set);
        // A wake alone (a finished job, or an interrupt the caller looks
        // for right after) reads as a wait that ended early.
        --ready;
    }
    return ready;
}

int platform_address_text(const struct sockaddr *sock_addr, socklen_t addr_len, char *text)
{
    text[0] = '\0';
    return getnameinfo(sock_addr, addr_len, text, ZOLVIX_ADDRESS_TEXT_SIZE, nullptr, 0,
                       NI_NUMERICHOST);
}

int platform_set_listen_address_reuse(SOCKET s)
{
    const int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
