// Fuzz target: one client connection carrying arbitrary bytes, with no
// probe attached. Every byte reaches the server's receive path, the binary
// and text dispatch, the argument readers and the memory-write gathering.
// When the input is one request that the protocol answers from one receive,
// exactly one well-framed reply must come back.
#include <cstring>

#include "fuzz_support.h"
#include "time_support.h"

// Retry waits of the probe layer are not slept.
void zolvix_usleep(uint64_t) {}

namespace {

// Requests answered from one receive whose reply framing is known: not the
// memory write (it gathers data) or a forwarded command (it may), and not a
// trace read (its reply carries as many bytes as were read, unannounced).
bool single_receive_request(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return false;
    if (data[0] <= 7)
        return data[0] != 5;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    return !text.starts_with("zolvix-tcp-write") && !text.starts_with("zolvix-usb-trace-read");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || fuzz::may_end_process(data, size))
        return -1;
    fuzz::reset_cookie_ids();
    const fuzz::Bytes request(data, data + size);
    const fuzz::Bytes replies = fuzz::run_connection({request});
    fuzz::check_server_state();
    if (single_receive_request(data, size)) {
        size_t offset = 0;
        if (!fuzz::take_reply(request, replies, offset) || offset != replies.size())
            __builtin_trap();  // not exactly one reply
    }
    return 0;
}
