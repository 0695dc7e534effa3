// Windows side of the platform layer: Winsock 2.2.
#include "platform.h"

#include <climits>

#include <windows.h>

int platform_socket_startup()
{
    WSADATA wsa_data;
    return WSAStartup(MAKEWORD(2, 2), &wsa_data);
}

void platform_socket_cleanup()
{
    WSACleanup();
}

int platform_shutdown_send(SOCKET s)
{
    return shutdown(s, SD_SEND);
}

int platform_close_socket(SOCKET s)
{
    return closesocket(s);
}

int platform_last_socket_error()
{
    return WSAGetLastError();
}

bool platform_error_is_would_block(int error)
{
    return error == WSAEWOULDBLOCK;
}

bool platform_recv_may_retry(int error)
{
    return platform_error_is_would_block(error);
}

bool platform_error_is_resource_shortage(int error)
{
    return error == WSAEMFILE || error == WSAENOBUFS;
}

int platform_set_nonblocking(SOCKET s)
{
    u_long mode = 1;
    return ioctlsocket(s, FIONBIO, &mode);
}

bool platform_socket_fits_fd_set(SOCKET s)
{
    // A Winsock set holds handles, not indices: any valid socket fits while
    // the set has room.
    return s != INVALID_SOCKET;
}

bool platform_fd_set_has_room(unsigned watched)
{
    return watched < FD_SETSIZE;
}

bool platform_fd_set_add(SOCKET s, fd_set *set)
{
    if (s == INVALID_SOCKET || set->fd_count >= FD_SETSIZE)
        return false;
    FD_SET(s, set);
    return true;
}

bool platform_fd_is_set(SOCKET s, fd_set *set)
{
    return s != INVALID_SOCKET && FD_ISSET(s, set);
}

static int clamp_length(size_t len)
{
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

long platform_recv(SOCKET s, void *buf, size_t len)
{
    return recv(s, static_cast<char *>(buf), clamp_length(len), 0);
}

long platform_send_gathered(SOCKET s, const void *first, size_t first_len, const void *second,
                            size_t second_len)
{
    WSABUF pieces[2];
    pieces[0].buf = static_cast<CHAR *>(const_cast<void *>(first));
    pieces[0].len = static_cast<ULONG>(first_len);
    pieces[1].buf = static_cast<CHAR *>(const_cast<void *>(second));
    pieces[1].len = static_cast<ULONG>(second_len);
    DWORD sent = 0;
    if (WSASend(s, pieces, 2, &sent, 0, nullptr, nullptr) != 0)
        return -1;
    return static_cast<long>(sent);
}

int platform_wait_socket(SOCKET s, bool for_write, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = timeout_ms < 0 ? 0 : timeout_ms / 1000;
    tv.tv_usec = timeout_ms < 0 ? 0 : (timeout_ms % 1000) * 1000;
    return select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
}

void *platform_alloc_cleared(size_t size)
{
    // Committed pages read as zero and are backed as they are written.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void platform_free_cleared(void *memory, size_t size)
{
    (void)size;
    if (memory != nullptr)
        VirtualFree(memory, 0, MEM_RELEASE);
}

void platform_sleep_ms(unsigned milliseconds)
{
    Sleep(milliseconds);
}

namespace {

// Set by the console control handler's thread; the waits below look at it
// between slices of at most SLICE_MS.
volatile LONG wake_requested = 0;
// Set by a probe worker that finished a job; cleared by the wait it ends.
volatile LONG loop_wake_requested = 0;
constexpr unsigned SLICE_MS = 100;

bool wake_pending()
{
    return InterlockedCompareExchange(&wake_requested, 0, 0) != 0;
}

}  // namespace

void platform_sleep_interruptible(unsigned milliseconds)
{
    while (milliseconds > 0 && !wake_pending()) {
        const unsigned slice = milliseconds < SLICE_MS ? milliseconds : SLICE_MS;
        Sleep(slice);
        milliseconds -= slice;
    }
}

void platform_hold_interrupts()
{
    // The console control handler runs on its own thread; nothing to hold.
}

void platform_take_held_interrupt()
{
    // The console control handler records its event from its own thread.
}

void platform_interrupt_wake()
{
    InterlockedExchange(&wake_requested, 1);
}

void platform_loop_wake()
{
    InterlockedExchange(&loop_wake_requested, 1);
}

int platform_wait_read_set(fd_set *set, int timeout_ms, fd_set *write_set)
{
    // Waits in slices so that an event recorded by the console control
    // handler is acted on within one slice.
    const fd_set watched = *set;
    fd_set no_writes;
    FD_ZERO(&no_writes);
    const fd_set watched_out = write_set != nullptr ? *write_set : no_writes;
    unsigned left_ms = timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms);
    for (;;) {
        if (wake_pending()) {
            WSASetLastError(WSAEINTR);
            return -1;
        }
        if (InterlockedExchange(&loop_wake_requested, 0) != 0) {
            FD_ZERO(set);
            if (write_set != nullptr)
                FD_ZERO(write_set);
            return 0;
        }
        const unsigned slice = left_ms < SLICE_MS ? left_ms : SLICE_MS;
        timeval timeout;
        timeout.tv_sec = 0;
        timeout.tv_usec = static_cast<long>(slice) * 1000;
        *set = watched;
        if (write_set != nullptr)
            *write_set = watched_out;
        const int ready = select(0, set, write_set, nullptr, &timeout);
        if (ready != 0 || left_ms <= slice)
            return ready;
        left_ms -= slice;
    }
}

int platform_address_text(const struct sockaddr *sock_addr, socklen_t addr_len, char *text)
{
    text[0] = '\0';
    DWORD text_len = ZOLVIX_ADDRESS_TEXT_SIZE;
    if (WSAAddressToStringA(const_cast<LPSOCKADDR>(sock_addr), static_cast<DWORD>(addr_len),
                            nullptr, text, &text_len) != 0)
        return WSAGetLastError();
    return 0;
}

int platform_set_listen_address_reuse(SOCKET s)
{
    const BOOL on = TRUE;
    return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
                      sizeof on);
}
