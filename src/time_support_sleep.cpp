// The sleep used between probe retries, alone in its object file so that a
// test program can link its own in its place. An interrupt ends it early.
#include "time_support.h"

#ifdef _WIN32
#include "platform.h"
#else
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <ctime>
#endif

void zolvix_usleep(uint64_t microseconds)
{
#ifdef _WIN32
    platform_sleep_interruptible(static_cast<unsigned>((microseconds + 999) / 1000));
#else
    // The interrupt is let through: it ends the sleep early.
    timespec req{};
    req.tv_sec = static_cast<time_t>(microseconds / 1000000);
    req.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000L;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGINT);
    ppoll(nullptr, 0, &req, &mask);
#endif
}
