// Bounds of the waits on one client, and the test-only setting that
// shortens them.
#include "io_bounds.h"

#include <chrono>
#include <cstdlib>

#include "log.h"

namespace {

int idle_ms = ZOLVIX_IO_IDLE_MS;
int base_ms = ZOLVIX_IO_BASE_MS;
int per_mib_ms = ZOLVIX_IO_PER_MIB_MS;

}  // namespace

void io_bounds_init()
{
    // Test suite only: lets the tests cross the bounds without waiting for
    // them at full length.
    const char *text = std::getenv("ZOLVIX_TEST_IO_TIMEOUT_MS");
    if (text == nullptr || *text == '\0')
        return;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 600000) {
        LOG_ERROR("ZOLVIX_TEST_IO_TIMEOUT_MS '%s' ignored", text);
        return;
    }
    idle_ms = static_cast<int>(value);
    base_ms = static_cast<int>(value);
    per_mib_ms = static_cast<int>(value / 10);
    LOG_INFO("client I/O bounds shortened for tests: %d ms", idle_ms);
}

int io_idle_ms()
{
    return idle_ms;
}

int64_t io_deadline_ms(uint64_t bytes)
{
    constexpr uint64_t mib = 1024 * 1024;
    return base_ms + static_cast<int64_t>((bytes + mib - 1) / mib) * per_mib_ms;
}

int64_t io_now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
