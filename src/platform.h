// The few socket and process calls that differ between Linux and Windows.
// Exactly one of platform_posix.cpp and platform_win32.cpp implements them.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
typedef int SOCKET;
#endif

#define ZOLVIX_INVALID_SOCKET ((SOCKET)-1)

// Backlog of the listening socket.
#ifdef _WIN32
constexpr int ZOLVIX_LISTEN_BACKLOG = 64;
#else
constexpr int ZOLVIX_LISTEN_BACKLOG = 1024;
#endif

// Winsock start-up (0 on Linux); the result is the start-up error code.
int platform_socket_startup();
void platform_socket_cleanup();

int platform_close_socket(SOCKET s);
// Ends the sending side of a connection (the peer reads an end of stream);
// 0 on success.
int platform_shutdown_send(SOCKET s);
// Last socket error number (errno, or WSAGetLastError on Windows).
int platform_last_socket_error();
bool platform_error_is_would_block(int error);
// True when a failed receive may be tried again: it was interrupted (Linux)
// or would block.
bool platform_recv_may_retry(int error);

// Errors after which an accept() would fail again at once (no descriptor,
// no buffer memory).
bool platform_error_is_resource_shortage(int error);
// Puts the socket into non-blocking mode; 0 on success.
int platform_set_nonblocking(SOCKET s);
// Lets a listening socket bind its port at once after a restart, while
// connections of the previous server still wait in TIME-WAIT (Linux:
// SO_REUSEADDR). On Windows, where that option would let another program
// take the port, the port is held for exclusive use instead. 0 on success.
int platform_set_listen_address_reuse(SOCKET s);
// True when the descriptor can be placed in the select() set.
bool platform_socket_fits_fd_set(SOCKET s);
// True when a set that already watches `watched` sockets takes one more
// (a Winsock set holds at most FD_SETSIZE sockets; a Linux set is bounded by
// the descriptor numbers alone).
bool platform_fd_set_has_room(unsigned watched);
// Adds the socket to a read set; false when it cannot be watched (invalid
// socket, descriptor out of range, set full).
bool platform_fd_set_add(SOCKET s, fd_set *set);
bool platform_fd_is_set(SOCKET s, fd_set *set);
// recv; may block on a blocking socket.
long platform_recv(SOCKET s, void *buf, size_t len);
// One gathered write of two pieces that never blocks and never raises a
// broken-pipe signal; returns the bytes written or -1 (would-block included).
long platform_send_gathered(SOCKET s, const void *first, size_t first_len, const void *second,
                            size_t second_len);
// Waits at most timeout_ms until the socket is readable (or its peer closed)
// or, with for_write, writable. The interrupt is let through during the
// wait. Returns 1 when ready, 0 on time-out, -1 on error or interruption.
int platform_wait_socket(SOCKET s, bool for_write, int timeout_ms);
void platform_sleep_ms(unsigned milliseconds);
// Memory for a socket record, cleared; its pages take physical memory only
// once they are written, so the buffer of a client that sends little costs
// little. Null when none is left. Released with platform_free_cleared and
// the same size.
void *platform_alloc_cleared(size_t size);
void platform_free_cleared(void *memory, size_t size);
// Sleeps like platform_sleep_ms but lets the interrupt through and returns
// early when one arrives.
void platform_sleep_interruptible(unsigned milliseconds);

// Holds the interrupt back on the calling thread, and on every thread it
// creates afterwards, everywhere except inside the waits of this layer
// (platform_wait_read_set, platform_wait_socket, the interruptible sleeps)
// and platform_take_held_interrupt, so that an interrupt is only taken where
// the caller looks for it right after. Also prepares
// platform_interrupt_wake. A no-op where the interrupt is handled on its own
// thread.
void platform_hold_interrupts();
// Lets an interrupt that arrived while it was held back be taken now (the
// handler runs before this returns). One system call when none is waiting;
// a no-op where the interrupt is handled on its own thread.
void platform_take_held_interrupt();
// Makes the running or the next platform_wait_read_set return at once, as
// interrupted, whichever thread the interrupt was delivered to.
// Async-signal-safe.
void platform_interrupt_wake();
// Makes the running or the next platform_wait_read_set return at once with
// 0, from any thread (a probe worker that finished a job).
void platform_loop_wake();
// select() on a read set and a write set (null: none; a socket is in one
// of them at most) for at most timeout_ms; the interrupt is let through
// during the wait only. Returns select()'s result: 0 also when woken by
// platform_loop_wake (the sets are then empty), -1 with
// platform_last_socket_error on failure or interruption.
int platform_wait_read_set(fd_set *set, int timeout_ms, fd_set *write_set = nullptr);

// Size of the text platform_address_text writes: the numeric host (46
// bytes) on Linux, the address with its port (65 bytes) on Windows.
#ifdef _WIN32
constexpr size_t ZOLVIX_ADDRESS_TEXT_SIZE = 65;
#else
constexpr size_t ZOLVIX_ADDRESS_TEXT_SIZE = 46;
#endif
// Writes a socket address as this system shows addresses into text
// (ZOLVIX_ADDRESS_TEXT_SIZE bytes). Returns 0, or the conversion's error code.
int platform_address_text(const struct sockaddr *sock_addr, socklen_t addr_len, char *text);
