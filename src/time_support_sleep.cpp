// The sleep used between probe retries, alone in its object file so that a
// test program can link its own in its place.
#include "time_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#endif

void zolvix_usleep(uint64_t microseconds)
{
#ifdef _WIN32
    Sleep(static_cast<DWORD>((microseconds + 999) / 1000));
#else
    timespec req{};
    req.tv_sec = static_cast<time_t>(microseconds / 1000000);
    req.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
#endif
}
