// Fuzz target: a sequence of complete requests on one connection, the
// gathered ones (memory writes, forwarded writes) split into several
// receives at fuzzed places. Every request must get exactly one reply, in
// order, with nothing left over: the connection stays in step.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "keywords.h"
#include "time_support.h"

// Turns one fuzzer input into up to twelve protocol requests, plays them over a single connection
// and matches the reply stream against them. The generators draw from one shared
// FuzzedDataProvider, so the order of the draws decides what a saved input means. A request goes
// out as pieces, while a whole copy of it serves to work out the reply it must get.
void zolvix_usleep(uint64_t) {}

namespace {

using fuzz::Bytes;

struct Request {
    Bytes bytes;
    size_t gathered_from = 0;  // split points may lie from here on (0: none)
};

// Stores v lowest byte first, the order in which take_reply reads sizes back: 40000 (0x9c40)
// becomes 40 9c 00 00. The caller must have made b at least offset + 4 bytes long.
void put_u32(Bytes &b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

Request binary(FuzzedDataProvider &in)
{
    static constexpr size_t kLength[8] = {4, 4, 8, 12, 8, 32, 4, 8};
    auto command = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    // Command 5 may carry data after its 32 bytes, so forward() builds it.
    if (command == 5)
        command = 6;
    Bytes b = in.ConsumeBytes<uint8_t>(kLength[command]);
    // ConsumeBytes returns fewer bytes once the input runs out; the zero padding keeps the request
    // complete and the writes below in range.
    b.resize(kLength[command]);
    b[0] = command;
    if (command == 2)
        put_u32(b, 4, in.ConsumeIntegralInRange<uint32_t>(0, 40000));
    return {b, 0};
}

Request text(FuzzedDataProvider &in)
{
    std::string_view keyword;
    do {
        keyword = in.PickValueInArray(fuzz::kKeywords);
    } while ((keyword == "zolvix-exit" || keyword == "zolvix-usb-trace-read" ||
              keyword == "zolvix-tcp-write-mem") &&
             in.remaining_bytes() > 0);
    // The loop also ends when the input is used up, possibly on an excluded keyword. A trace read
    // has a reply of unannounced length, and the memory write needs the data that write_mem()
    // adds.
    if (keyword == "zolvix-exit" || keyword == "zolvix-usb-trace-read" ||
        keyword == "zolvix-tcp-write-mem")
        keyword = "get-nb-zolvix";
    std::string line(keyword);
    for (char c : in.ConsumeRandomLengthString(48))
        line += (c >= ' ' && c <= '~') ? c : ' ';
    line += '\n';
    return {fuzz::to_bytes(line), 0};
}

Request write_mem(FuzzedDataProvider &in)
{
    static constexpr uint32_t kSizes[] = {1, 2, 4};
    const uint32_t size = in.PickValueInArray(kSizes);
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 1200);
    char line[96];
    // The numbers go out in hexadecimal: size 4 and count 1200 become "4 4b0" and announce 4800
    // data bytes.
    std::snprintf(line, sizeof line, "zolvix-tcp-write-mem 256 %x %x %x 0\n",
                  in.ConsumeIntegral<uint32_t>(), size, count);
    Bytes b = fuzz::to_bytes(line);
    const size_t header = b.size();
    Bytes data = in.ConsumeBytes<uint8_t>(size * count);
    data.resize(size * count);
    b.insert(b.end(), data.begin(), data.end());
    return {b, header};
}

Request forward(FuzzedDataProvider &in, bool reads)
{
    Bytes b(32, 0);
    b[0] = 5;
    put_u32(b, 4, 256);
    for (size_t i = 8; i < 20; i++)
        b[i] = in.ConsumeIntegral<uint8_t>();
    const uint32_t size = in.ConsumeIntegralInRange<uint32_t>(0, reads ? 33000 : 3000);
    // For kinds 1 and 3 take_reply expects 4 + size bytes if they fit the socket buffer, for kind
    // 0 just 4.
    b[24] = reads ? (in.ConsumeBool() ? 1 : 3) : 0;
    put_u32(b, 28, size);
    if (!reads) {
        Bytes data = in.ConsumeBytes<uint8_t>(size);
        data.resize(size);
        b.insert(b.end(), data.begin(), data.end());
    }
    return {b, reads ? 0 : size_t{32}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<Bytes> requests;
    std::vector<fuzz::Request> sends;
    while (in.remaining_bytes() > 0 && requests.size() < 12) {
        Request r;
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            r = binary(in);
            break;
        case 1:
            r = text(in);
            break;
        case 2:
            r = write_mem(in);
            break;
        case 3:
            r = forward(in, false);
            break;
        default:
            r = forward(in, true);
            break;
        }
        // Split points of a gathered request: sorted, inside its data.
        fuzz::Request send;
        size_t from = 0;
        if (r.gathered_from > 0) {
            const unsigned splits = in.ConsumeIntegralInRange(0, 3);
            for (unsigned i = 0; i < splits && from < r.bytes.size(); i++) {
                // Starting at from + 1 keeps pieces from being empty. With a 32-byte header and
                // 100 data bytes the first cut lies in 32..131; after a cut at 50 the next lies in
                // 51..131. A request without data has no room for a cut and goes out in one piece.
                const size_t low = std::max(from + 1, r.gathered_from);
                if (low >= r.bytes.size())
                    break;
                const size_t at = in.ConsumeIntegralInRange(low, r.bytes.size() - 1);
                send.pieces.emplace_back(r.bytes.begin() + from, r.bytes.begin() + at);
                from = at;
            }
        }
        send.pieces.emplace_back(r.bytes.begin() + from, r.bytes.end());
        // run_requests sends the next request once the reply to this copy is whole; left empty, it
        // would not wait. The copy has to precede the move of r.bytes below.
        send.whole = r.bytes;
        sends.push_back(std::move(send));
        requests.push_back(std::move(r.bytes));
    }
    // Returning -1 keeps the input out of libFuzzer's corpus.
    if (requests.empty())
        return -1;

    if (std::getenv("FUZZ_SHOW") != nullptr) {
        for (const Bytes &r : requests)
            std::fprintf(stderr, "request of %zu bytes: %.*s\n", r.size(),
                         r[0] > 7 ? static_cast<int>(std::min<size_t>(r.size(), 60)) : 0,
                         reinterpret_cast<const char *>(r.data()));
        for (const fuzz::Request &r : sends)
            for (const Bytes &p : r.pieces)
                std::fprintf(stderr, "piece of %zu bytes, first byte %u\n", p.size(), p[0]);
    }
    fuzz::reset_cookie_ids();
    const Bytes replies = fuzz::run_requests(sends);
    fuzz::check_server_state();
    size_t offset = 0;
    // offset moves past each matched reply, so a request is checked against the bytes right after
    // the previous reply. A connection the server closed early is caught here, since run_requests
    // then stops sending without aborting.
    for (size_t i = 0; i < requests.size(); i++) {
        if (!fuzz::take_reply(requests[i], replies, offset)) {
            std::fprintf(stderr, "request %zu of %zu (first byte %u) has no whole reply\n", i,
                         requests.size(), requests[i][0]);
            std::fprintf(stderr, "%zu reply bytes; the server's log:\n%s\n", replies.size(),
                         fuzz::last_log.c_str());
            __builtin_trap();
        }
    }
    if (offset != replies.size()) {
        std::fprintf(stderr, "%zu reply bytes beyond the replies of %zu requests\n",
                     replies.size() - offset, requests.size());
        std::fprintf(stderr, "the server's log:\n%s\n", fuzz::last_log.c_str());
        __builtin_trap();
    }
    return 0;
}
