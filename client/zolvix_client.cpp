// The connection: socket I/O, one request at a time, and the typed calls.
#include "zolvix_client.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hw/probe_commands.h"
#include "net/net.h"
#include "net/net_escape.h"

namespace zolvix {

namespace {

// sock_ keeps the handle as an intptr_t, with -1 for none; the socket calls get it back in the
// platform's own type here.
SOCKET to_socket(intptr_t s)
{
    return static_cast<SOCKET>(s);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Cuts the text to 159 characters. vsnprintf returns the length it would have needed, so the
// result is clamped to what buf really holds, and a formatting error gives an empty string. A
// request built here has to fit: cut short, it would lose its line feed and line_request would
// refuse it.
std::string format(const char *fmt, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// A request or reply as shown in messages: without its line feed, with
// unprintable bytes escaped, cut to a readable length.
std::string shown(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return net::printable(text, 96);
}

// The zero fill is part of the request: callers set only the fields they use and the others go out
// as 0. length must be at least 1 for the command byte.
std::vector<uint8_t> binary_request(uint8_t command, size_t length)
{
    std::vector<uint8_t> r(length, 0);
    r[0] = command;
    return r;
}

}  // namespace

Connection::Connection() = default;

Connection::~Connection()
{
    close();
}

Connection::Connection(Connection &&other) noexcept
{
    *this = std::move(other);
}

// The socket and the library start-up that belongs to it move together, and the source is left
// unconnected, so each is released once. Whatever this object held is closed first.
Connection &Connection::operator=(Connection &&other) noexcept
{
    if (this != &other) {
        close();
        sock_ = other.sock_;
        started_ = other.started_;
        address_ = std::move(other.address_);
        timeout_ms_ = other.timeout_ms_;
        error_ = other.error_;
        error_text_ = std::move(other.error_text_);
        pending_ = std::move(other.pending_);
        other.sock_ = -1;
        other.started_ = false;
    }
    return *this;
}

bool Connection::connected() const
{
    return sock_ != -1;
}

// Can be repeated, since each part is released only if held. The socket goes before the clean-up
// of the library it depends on. Bytes still pending belong to the old stream and would otherwise
// be taken for a reply on the next connection.
void Connection::close()
{
    if (sock_ != -1) {
        platform_close_socket(to_socket(sock_));
        sock_ = -1;
    }
    if (started_) {
        platform_socket_cleanup();
        started_ = false;
    }
    pending_.clear();
}

// After an I/O error, a timeout or a protocol error the position in the reply stream is no longer
// known, and a late reply could be read as the answer to the next request. These three therefore
// end the connection, while argument, refused, target and connect errors do not close it here. A
// successful request does not clear an earlier error, so the error is meaningful only after a
// failure. The result is false so that callers can return it directly.
bool Connection::fail(Error e, std::string text)
{
    error_ = e;
    error_text_ = std::move(text);
    if (e == Error::io || e == Error::timeout || e == Error::protocol)
        close();
    return false;
}

// An existing connection is given up first, even if the new attempt then fails. timeout_ms is
// handed to each address attempt in turn, so a host with several addresses can take longer than
// that in all.
bool Connection::connect(const Address &address, int timeout_ms)
{
    close();
    address_ = address;
    error_ = Error::none;
    error_text_.clear();
    const std::string where = "cannot connect to " + to_string(address) + ": ";
    if (platform_socket_startup() != 0)
        return fail(Error::connect, where + "socket start-up failed");
    started_ = true;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(address.port);
    if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        // fail does not close on a connect error, so the socket start-up has to be undone here.
        close();
        return fail(Error::connect, where + "unknown host");
    }
    // Holds the outcome of the latest attempt: when no address answers, the message gives the
    // reason of the last one tried.
    int error = 0;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == ZOLVIX_INVALID_SOCKET) {
            error = platform_last_socket_error();
            continue;
        }
        error =
            net::connect_within(s, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), timeout_ms);
        if (error == 0) {
            sock_ = static_cast<intptr_t>(s);
            break;
        }
        platform_close_socket(s);
    }
    freeaddrinfo(found);
    if (sock_ == -1) {
        close();
        std::string why = error == net::timeout_error()
                              ? "no answer within " + std::to_string(timeout_ms) + " ms"
                              : net::error_text(error);
        return fail(Error::connect, where + why + "; is zolvix-server running?");
    }
    // With TCP_NODELAY a small request goes out at once instead of waiting for earlier data to be
    // acknowledged, a delay that a sequence of short commands would feel at each step.
    int on = 1;
    setsockopt(to_socket(sock_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
               sizeof on);
    // Every wait is bounded by platform_wait_socket; the socket itself never
    // blocks.
    platform_set_nonblocking(to_socket(sock_));
    return true;
}

// ---------------------------------------------------------------------------
// I/O

bool Connection::send_all(std::span<const uint8_t> bytes, std::string_view what)
{
    if (!connected())
        return fail(Error::io, std::string(what) + ": not connected");
    // Leftover bytes would be read as the start of the next reply and shift every answer after it.
    // A call must therefore consume its whole reply before the next request goes out, or close the
    // connection as trace_read_byte does.
    if (!pending_.empty())
        return fail(Error::protocol, std::string(what) + ": the server sent " +
                                         std::to_string(pending_.size()) +
                                         " bytes that no request asked for");
    const int e = net::send_all(to_socket(sock_), bytes.data(), bytes.size(), timeout_ms_);
    if (e == net::send_timed_out)
        return fail(Error::timeout, std::string(what) + ": the server took no data for " +
                                        std::to_string(timeout_ms_) + " ms");
    if (e != 0)
        return fail(Error::io, std::string(what) + ": send failed: " + net::error_text(e));
    return true;
}

// Runs until the parser has its part of the reply; whatever came beyond that part is kept in
// pending_. So one reply can be read in several calls with a fresh parser each: read_piece takes
// the status line first and then the memory bytes, which may have arrived together with it.
bool Connection::receive(ReplyParser &parser, std::string_view what)
{
    const size_t used = parser.feed(pending_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    std::vector<uint8_t> buf;
    while (parser.state() == ReplyParser::State::need_more) {
        if (!connected())
            return fail(Error::io, std::string(what) + ": not connected");
        // The limit applies to each wait and not to the reply as a whole, so a long transfer may
        // go on for as long as data keeps coming.
        const int ready = platform_wait_socket(to_socket(sock_), false, timeout_ms_);
        if (ready < 0 && platform_recv_may_retry(platform_last_socket_error()))
            continue;
        if (ready <= 0)
            return fail(Error::timeout, std::string(what) + ": no reply within " +
                                            std::to_string(timeout_ms_) + " ms");
        buf.resize(65536);
        const long n = platform_recv(to_socket(sock_), buf.data(), buf.size());
        // An orderly close by the server is reported as Error::io, which stop_server relies on to
        // recognise its success.
        if (n == 0)
            return fail(Error::io, std::string(what) + ": the server closed the connection");
        if (n < 0) {
            const int e = platform_last_socket_error();
            if (platform_recv_may_retry(e))
                continue;
            return fail(Error::io, std::string(what) + ": receive failed: " + net::error_text(e));
        }
        const auto got = std::span<const uint8_t>(buf.data(), static_cast<size_t>(n));
        const size_t taken = parser.feed(got);
        pending_.insert(pending_.end(), got.begin() + static_cast<std::ptrdiff_t>(taken),
                        got.end());
    }
    if (parser.state() == ReplyParser::State::too_long)
        return fail(Error::protocol, std::string(what) + ": reply line longer than " +
                                         std::to_string(kMaxReplyLineSize) + " bytes");
    return true;
}

// The reply is measured by size alone, so reply_size must be exactly what the server sends. If it
// is too small, the rest makes the next send_all fail; if it is too large, receive waits until the
// timeout. Either way the connection is lost.
std::optional<std::vector<uint8_t>> Connection::binary(std::span<const uint8_t> request,
                                                       size_t reply_size, std::string_view what)
{
    if (!send_all(request, what))
        return std::nullopt;
    ReplyParser parser;
    parser.expect_bytes(reply_size);
    if (!receive(parser, what))
        return std::nullopt;
    return parser.take_bytes();
}

std::optional<std::string> Connection::line_request(std::string_view request,
                                                    std::span<const uint8_t> data)
{
    const std::string what = shown(request);
    // A first byte of 0 to 7 would select a binary command, and an inner line feed would begin a
    // second request whose reply nobody reads. Both are refused before anything is sent, so the
    // connection stays usable.
    if (request.empty() || static_cast<uint8_t>(request[0]) <= 7 || request.back() != '\n' ||
        request.find('\n') != request.size() - 1) {
        fail(Error::argument, "'" + what + "' is not a text request of one line");
        return std::nullopt;
    }
    // The line and its data are sent as one block and share the limit.
    if (request.size() + data.size() > kMaxRequestSize) {
        fail(Error::argument,
             what + ": request larger than " + std::to_string(kMaxRequestSize) + " bytes");
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(request.begin(), request.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (!send_all(bytes, what))
        return std::nullopt;
    ReplyParser parser;
    parser.expect_line();
    if (!receive(parser, what))
        return std::nullopt;
    std::string line = parser.take_line();
    // Counts as a protocol error, so asking for a command the server does not have also ends the
    // connection.
    if (line == "0 unknown_command\n") {
        fail(Error::protocol, what + ": the server does not know this command");
        return std::nullopt;
    }
    return line;
}

std::optional<std::vector<Field>>
Connection::text(std::string_view request, std::string_view format_, std::span<const uint8_t> data)
{
    auto line = line_request(request, data);
    if (!line)
        return std::nullopt;
    // A bare 0 is a refusal by the server and leaves the connection open, unless the caller's
    // format expects just that. It is tested before parsing because a failed parse would be a
    // protocol error and close the connection.
    if (*line == "0\n" && format_ != "0") {
        fail(Error::refused, shown(request) + ": refused (no such probe or cookie id)");
        return std::nullopt;
    }
    auto fields = parse_reply_line(*line, format_);
    if (!fields) {
        fail(Error::protocol, shown(request) + ": unexpected reply '" + shown(*line) + "'");
        return std::nullopt;
    }
    return fields;
}

// For replies whose first field is the probe's result code. A negative code becomes Error::target,
// which ConnectionAccess::target_refused tests for, and the connection stays open. Replies that
// begin with a count, a state or a hexadecimal result go through text instead, where the first
// field is not judged.
std::optional<std::vector<Field>> Connection::text_result(std::string_view request,
                                                          std::string_view format_,
                                                          std::span<const uint8_t> data)
{
    auto fields = text(request, format_, data);
    if (fields && !fields->empty() && (*fields)[0].number < 0) {
        fail(Error::target,
             shown(request) + ": the probe answered " + std::to_string((*fields)[0].number));
        return std::nullopt;
    }
    return fields;
}

std::optional<std::string> Connection::raw_text(std::string_view request)
{
    return line_request(request);
}

// ---------------------------------------------------------------------------
// Binary commands

bool Connection::refresh()
{
    const auto reply = binary(binary_request(0, 4), 4, "refresh (binary command 0)");
    if (!reply)
        return false;
    if (get_u32(*reply, 0) != kStatusOk)
        return fail(Error::refused,
                    format("refresh (binary command 0): status 0x%x", get_u32(*reply, 0)));
    return true;
}

// The four bytes are the count itself, with no status in front of it, so there is nothing to check
// here beyond the arrival of the reply. client_count works the same way.
std::optional<uint32_t> Connection::probe_count()
{
    const auto reply = binary(binary_request(1, 4), 4, "probe count (binary command 1)");
    if (!reply)
        return std::nullopt;
    return get_u32(*reply, 0);
}

std::optional<DeviceInfo> Connection::describe(int position)
{
    const std::string what = format("describe probe %d (binary command 2)", position);
    // The position travels in a single byte of the request, so it is checked before the cast below
    // could cut it.
    if (position < 0 || position > 127) {
        fail(Error::argument, what + ": position out of range 0..127");
        return std::nullopt;
    }
    auto request = binary_request(2, 8);
    request[1] = static_cast<uint8_t>(position);
    // Tells the server how large a record is wanted. The reply is a status word and that many
    // bytes, and all of it is read before the status is looked at, which keeps the stream in step
    // after an error.
    put_u32(request, 4, kDeviceInfoSize);
    const auto reply = binary(request, 4 + kDeviceInfoSize, what);
    if (!reply)
        return std::nullopt;
    const uint32_t status = get_u32(*reply, 0);
    // Kept apart from other bad statuses because list treats a refused position as the end of the
    // list; the remaining ones are protocol errors and close the connection.
    if (status == kStatusNoProbe) {
        fail(Error::refused, what + ": no probe at that position");
        return std::nullopt;
    }
    if (status != kStatusOk) {
        fail(Error::protocol, what + format(": status 0x%x", status));
        return std::nullopt;
    }
    return parse_device_info(std::span<const uint8_t>(*reply).subspan(4));
}

// The result is the cookie id that the calls on an open probe take. Connection keeps no record of
// it, and close() sends no command for it, so the caller has to hand it to close_cookie.
std::optional<uint32_t> Connection::open(uint32_t probe_id, bool exclusive)
{
    const std::string what = format("open probe %08x (binary command 3)", probe_id);
    auto request = binary_request(3, 12);
    put_u32(request, 4, probe_id);
    request[8] = exclusive ? 1 : 0;
    const auto reply = binary(request, 8, what);
    if (!reply)
        return std::nullopt;
    const uint32_t status = get_u32(*reply, 0);
    if (status != kStatusOk) {
        fail(Error::refused,
             what + format(": status 0x%x (no such probe, or it cannot be opened)", status));
        return std::nullopt;
    }
    return get_u32(*reply, 4);
}

bool Connection::close_cookie(uint32_t cookie)
{
    const std::string what = format("close cookie id %u (binary command 4)", cookie);
    auto request = binary_request(4, 8);
    put_u32(request, 4, cookie);
    const auto reply = binary(request, 4, what);
    if (!reply)
        return false;
    // A bad status is a protocol error here, so it ends the whole connection and not just the use
    // of this cookie id.
    if (get_u32(*reply, 0) != kStatusOk)
        return fail(Error::protocol, what + format(": status 0x%x", get_u32(*reply, 0)));
    return true;
}

// Passes a 16-byte probe command through the server. The 32-byte head holds the cookie id at 4,
// the block at 8 to 23, the kind at 24 and the data size at 28; data to write follows it. The
// reply is a status word, then read_size bytes for the kinds that read, and those bytes are
// awaited even if the status reports an error.
std::optional<std::vector<uint8_t>>
Connection::forward(uint32_t cookie, const std::array<uint8_t, 16> &block, ForwardKind kind,
                    std::span<const uint8_t> write_data, size_t read_size)
{
    const std::string what =
        format("probe command %02X %02X (binary command 5)", block[0], block[1]);
    const bool reads = kind != ForwardKind::write;
    const size_t data_size = reads ? read_size : write_data.size();
    // A read must come without write data, and a write counts its 32-byte head against the request
    // limit. read_size is not looked at for a write.
    if ((reads && (read_size > kMaxForwardData || !write_data.empty())) ||
        (!reads && 32 + write_data.size() > kMaxRequestSize)) {
        fail(Error::argument, what + ": data size out of the server's limits");
        return std::nullopt;
    }
    auto request = binary_request(5, 32);
    put_u32(request, 4, cookie);
    std::copy(block.begin(), block.end(), request.begin() + 8);
    request[24] = static_cast<uint8_t>(kind);
    put_u32(request, 28, static_cast<uint32_t>(data_size));
    request.insert(request.end(), write_data.begin(), write_data.end());
    auto reply = binary(request, reads ? 4 + read_size : 4, what);
    if (!reply)
        return std::nullopt;
    const uint32_t status = get_u32(*reply, 0);
    if (status != kStatusOk) {
        fail(Error::target, what + format(": status 0x%x", status));
        return std::nullopt;
    }
    // Only the data goes to the caller. After a write this leaves an empty vector, which still
    // means success; failure is nullopt.
    reply->erase(reply->begin(), reply->begin() + 4);
    return reply;
}

std::optional<ServerVersion> Connection::server_version(uint8_t client_version)
{
    const std::string what = "server version (binary command 6)";
    auto request = binary_request(6, 16);
    request[1] = client_version;
    const auto reply = binary(request, 16, what);
    if (!reply)
        return std::nullopt;
    if (get_u32(*reply, 0) != kStatusOk) {
        fail(Error::protocol, what + format(": status 0x%x", get_u32(*reply, 0)));
        return std::nullopt;
    }
    // Only the low byte of each word counts: a word of 0x0103 gives 3.
    return ServerVersion{get_u32(*reply, 4) & 0xFF, get_u32(*reply, 8) & 0xFF,
                         get_u32(*reply, 12) & 0xFF};
}

std::optional<uint32_t> Connection::client_count(uint32_t probe_id)
{
    auto request = binary_request(7, 8);
    put_u32(request, 4, probe_id);
    const auto reply =
        binary(request, 4, format("client count of probe %08x (binary command 7)", probe_id));
    if (!reply)
        return std::nullopt;
    return get_u32(*reply, 0);
}

// Each entry takes two more requests after the count, so the set of probes can change in between.
// If a position is refused, the entries found so far are returned; any other failure gives nullopt
// and drops them. The bound of 128 matches the highest position, 127, that describe accepts.
std::optional<std::vector<ProbeEntry>> Connection::list()
{
    const auto count = probe_count();
    if (!count)
        return std::nullopt;
    std::vector<ProbeEntry> entries;
    for (uint32_t i = 0; i < *count && i < 128; i++) {
        auto info = describe(static_cast<int>(i));
        if (!info) {
            if (error_ == Error::refused)  // removed meanwhile: the list ends here
                break;
            return std::nullopt;
        }
        const auto clients = client_count(info->probe_id);
        if (!clients)
            return std::nullopt;
        entries.push_back(ProbeEntry{static_cast<int>(i), *info, *clients});
    }
    // A refused describe has left its error behind although the list succeeded, so it is wiped
    // here.
    error_ = Error::none;
    error_text_.clear();
    return entries;
}

// ---------------------------------------------------------------------------
// Text commands: probes, associations, server

std::optional<uint32_t> Connection::probe_count_text()
{
    // The leading 1 of the format is the server's acceptance and not a field, so index 0 is
    // already the count.
    auto f = text("get-nb-zolvix\n", "1 %d");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[0].number)) : std::nullopt;
}

// An id with its top bit set goes out negative: 0x80000001 is sent as -2147483647.
std::optional<uint32_t> Connection::probe_clients_text(uint32_t probe_id)
{
    // The server reads the id in decimal as a signed 32-bit value.
    auto f = text(format("get-nb-usb-client %d\n", static_cast<int32_t>(probe_id)), "1 %d");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[0].number)) : std::nullopt;
}

std::optional<uint32_t> Connection::tcp_client_count()
{
    auto f = text("get-nb-tcp-client\n", "1 %d");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[0].number)) : std::nullopt;
}

std::optional<Descriptor> Connection::descriptor(int position)
{
    auto f = text(format("get-zolvix-descriptor %d\n", position), "1 %x %x %x %r");
    if (!f)
        return std::nullopt;
    // Checked before the casts to 16 bits, which would quietly turn 0x10001 into 0x0001.
    if ((*f)[1].number > 0xFFFF || (*f)[2].number > 0xFFFF) {
        fail(Error::protocol,
             format("get-zolvix-descriptor %d: vendor or product id too large", position));
        return std::nullopt;
    }
    return Descriptor{static_cast<uint32_t>((*f)[0].number), static_cast<uint16_t>((*f)[1].number),
                      static_cast<uint16_t>((*f)[2].number), (*f)[3].text};
}

std::optional<uint32_t> Connection::open_device(uint32_t probe_id)
{
    // The id goes out in hexadecimal here, unlike in probe_clients_text, while the cookie id comes
    // back in decimal, the form in which close_device sends it.
    auto f = text(format("open-device %x\n", probe_id), "1 %d");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[0].number)) : std::nullopt;
}

bool Connection::close_device(uint32_t cookie)
{
    return text(format("close-device %u\n", cookie), "1").has_value();
}

std::optional<int> Connection::refresh_text()
{
    auto f = text("usb-refresh\n", "1 %d");
    return f ? std::optional<int>(static_cast<int>((*f)[0].number)) : std::nullopt;
}

std::optional<int> Connection::blink_led(int position)
{
    auto f = text(format("zolvix-blink-led %d\n", position), "1 %d");
    return f ? std::optional<int>(static_cast<int>((*f)[0].number)) : std::nullopt;
}

std::optional<bool> Connection::check_probe(int position, uint32_t probe_id)
{
    const std::string request = format("zolvix-check %d %x\n", position, probe_id);
    // Uses line_request because 0 is a proper answer here, meaning no match; text would report it
    // as a refusal.
    auto line = line_request(request);
    if (!line)
        return std::nullopt;
    if (*line == "1\n" || *line == "0\n")
        return *line == "1\n";
    fail(Error::protocol, shown(request) + ": unexpected reply '" + shown(*line) + "'");
    return std::nullopt;
}

bool Connection::choose_probe(uint32_t value)
{
    // The expected reply depends on the request: "1 2" after choosing a probe, "1 0 0" after
    // sending 0. Swapping them would make a good reply a protocol error and close the connection.
    return text(format("choose-zolvix %x\n", value), value != 0 ? "1 2" : "1 0 0").has_value();
}

std::optional<uint32_t> Connection::chosen_probe()
{
    auto f = text("get-zolvix-chosen\n", "1 %x");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[0].number)) : std::nullopt;
}

bool Connection::register_client(std::string_view name)
{
    // The name becomes part of a line with blanks between its words, so a blank or a line feed
    // would change the request. Bytes from 0x80 up fail the test whether char is signed or not,
    // being either negative or above 0x7E.
    const bool printable =
        std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (name.empty() || name.size() > 49 || !printable)
        return fail(Error::argument, "register-client '" + shown(name) +
                                         "': a name is 1 to 49 printable characters, no blanks");
    return text("register-client " + std::string(name) + "\n", "1").has_value();
}

std::optional<std::string> Connection::server_banner()
{
    auto line = line_request("get-version\n");
    if (!line)
        return std::nullopt;
    // line_request hands the line over with its line feed, which is dropped here. The rest is
    // passed on unparsed, so even a reply of 0 comes back as text.
    line->pop_back();
    return line;
}

bool Connection::stop_server()
{
    // 12 counts the line feed but not the terminating zero. line_request does not fit because it
    // would take the missing reply as a failure.
    if (!send_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("zolvix-exit\n"), 12),
                  "zolvix-exit"))
        return false;
    // No reply: the server ends, which closes the connection.
    ReplyParser parser;
    parser.expect_bytes(1);
    if (receive(parser, "zolvix-exit"))
        return fail(Error::protocol, "zolvix-exit: the server replied instead of ending");
    // The end of the stream reaches this point as Error::io and is the expected outcome, so the
    // error is cleared below. A timeout means the server is still there and stays a failure. In
    // both cases fail has already closed this side, and further requests need a new connect.
    if (error_ != Error::io)
        return false;
    error_ = Error::none;
    error_text_.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Text commands: target control

std::optional<ProbeVersion> Connection::probe_version(uint32_t cookie)
{
    auto f = text_result(format("zolvix-tcp-version %u\n", cookie), "1 %d %s %d %d %d %x %x");
    if (!f)
        return std::nullopt;
    // Field 0 is the result code that text_result has already judged, so the version data starts
    // at index 1.
    const auto &v = *f;
    return ProbeVersion{v[1].text,
                        static_cast<unsigned>(v[2].number),
                        static_cast<unsigned>(v[3].number),
                        static_cast<unsigned>(v[4].number),
                        static_cast<uint16_t>(v[5].number),
                        static_cast<uint16_t>(v[6].number)};
}

std::optional<double> Connection::target_voltage(uint32_t cookie)
{
    auto f = text_result(format("zolvix-tcp-check-voltage %u\n", cookie), "1 %d %f");
    return f ? std::optional<double>((*f)[1].real) : std::nullopt;
}

std::optional<uint8_t> Connection::current_mode(uint32_t cookie)
{
    auto f = text_result(format("zolvix-usb-current-mode %u\n", cookie), "1 %d %d");
    if (!f)
        return std::nullopt;
    // Checked before narrowing to a byte, since 256 would otherwise come back as mode 0.
    if ((*f)[1].number < 0 || (*f)[1].number > 255) {
        fail(Error::protocol, "zolvix-usb-current-mode: mode byte out of range");
        return std::nullopt;
    }
    return static_cast<uint8_t>((*f)[1].number);
}

bool Connection::mode_enter(uint32_t cookie, ModeType type)
{
    return text_result(format("zolvix-usb-mode-enter %u %d\n", cookie, static_cast<int>(type)),
                       "1 %d")
        .has_value();
}

bool Connection::mode_leave(uint32_t cookie, ModeType type)
{
    return text_result(format("zolvix-usb-mode-leave %u %d\n", cookie, static_cast<int>(type)),
                       "1 %d")
        .has_value();
}

bool Connection::exit_mode(uint32_t cookie)
{
    return text_result(format("zolvix-exit-mode %u\n", cookie), "1 %d 0").has_value();
}

bool Connection::init_mode(uint32_t cookie, Transport transport, bool under_reset)
{
    // The reset flag goes before the transport on the wire, the reverse of the parameter order.
    return text_result(format("zolvix-usb-init-mode %u %d %d\n", cookie, under_reset ? 1 : 0,
                              static_cast<int>(transport)),
                       "1 %d")
        .has_value();
}

bool Connection::assert_srst(uint32_t cookie, int level)
{
    return text_result(format("zolvix-tcp-assert-srst %u %d\n", cookie, level), "1 %d").has_value();
}

bool Connection::reset(uint32_t cookie)
{
    return text_result(format("zolvix-usb-reset %u\n", cookie), "1 %d").has_value();
}

std::optional<uint32_t> Connection::idcode(uint32_t cookie, int ap)
{
    auto f = text_result(format("zolvix-usb-idcode %u %d\n", cookie, ap), "1 %d %x");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[1].number)) : std::nullopt;
}

namespace {
// Keeps a number outside 0 to 4 from becoming a TargetState. It also gives nullopt when the
// request itself failed, so the callers look at f to tell the two cases apart.
std::optional<TargetState> state_of(const std::optional<std::vector<Field>> &f)
{
    if (!f || (*f)[0].number < 0 || (*f)[0].number > 4)
        return std::nullopt;
    return static_cast<TargetState>((*f)[0].number);
}
}  // namespace

std::optional<TargetState> Connection::target_status(uint32_t cookie)
{
    const std::string request = format("zolvix-usb-get-status %u\n", cookie);
    // The first field is the state and not a result code, hence text instead of text_result. If
    // the request failed, text has recorded why, and that error must stay; only a well-formed
    // reply with an unknown state gets the message below.
    auto f = text(request, "1 %d");
    auto s = state_of(f);
    if (f && !s)
        fail(Error::protocol, shown(request) + ": unknown target state");
    return s;
}

std::optional<TargetState> Connection::target_state(uint32_t cookie)
{
    const std::string request = format("zolvix-usb-state %u\n", cookie);
    auto f = text(request, "1 %d");
    auto s = state_of(f);
    if (f && !s)
        fail(Error::protocol, shown(request) + ": unknown target state");
    return s;
}

bool Connection::set_swd_divisor(uint32_t cookie, uint16_t divisor)
{
    return text_result(format("zolvix-usb-set-swdclk %u %u\n", cookie, divisor), "1 %d")
        .has_value();
}

std::optional<uint32_t> Connection::speed(uint32_t cookie, uint32_t khz, bool query)
{
    // The server reads both numbers in hexadecimal.
    auto f = text(format("zolvix-tcp-speed %u %x %x\n", cookie, khz, query ? 1 : 0), "1 %d");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[0].number)) : std::nullopt;
}

bool Connection::init_core(uint32_t cookie, uint8_t ap)
{
    // The result comes in hexadecimal: -4 reads fffffffc.
    const std::string request = format("zolvix-tcp-init-core %u %u\n", cookie, ap);
    auto f = text(request, "1 %x");
    if (!f)
        return false;
    // As a 64-bit number fffffffc is 4294967292, not negative, so text_result would miss the
    // failure. Going through 32 bits restores the sign: 4294967292 - 4294967296 = -4.
    const auto r = static_cast<int32_t>(static_cast<uint32_t>((*f)[0].number));
    if (r < 0)
        return fail(Error::target, shown(request) + ": the probe answered " + std::to_string(r));
    return true;
}

bool Connection::close_core(uint32_t cookie, uint8_t ap)
{
    return text_result(format("zolvix-tcp-close-core %u %u\n", cookie, ap), "1 %d").has_value();
}

std::optional<uint32_t> Connection::config_trace(uint32_t cookie, bool enabled, uint32_t hz)
{
    constexpr int kPinProtocolUart = 2;
    constexpr int kPortSize = 1;
    // Frequencies beyond the signed 32-bit range are refused before anything is sent, so the
    // connection stays usable.
    if (hz > INT32_MAX) {
        fail(Error::argument, "zolvix-config-trace: frequency out of range");
        return std::nullopt;
    }
    auto f = text_result(format("zolvix-config-trace %u %d %d %d %u\n", cookie, enabled ? 1 : 0,
                                kPinProtocolUart, kPortSize, hz),
                         "1 %d %d");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[1].number)) : std::nullopt;
}

// The reply has two parts: a result line and, for result 0 only, one data byte read by a second
// receive. Result 1 means that nothing was waiting and gives an empty vector, as opposed to
// nullopt for a failure.
std::optional<std::vector<uint8_t>> Connection::trace_read_byte(uint32_t cookie)
{
    const std::string request = format("zolvix-usb-trace-read %u 2\n", cookie);
    auto f = text(request, "1 %d");
    if (!f)
        return std::nullopt;
    const int64_t r = (*f)[0].number;
    if (r == 1)
        return std::vector<uint8_t>();
    if (r < 0) {
        // One or two bytes follow, the reply does not say which.
        fail(Error::target, shown(request) + ": the probe answered " + std::to_string(r));
        // Error::target does not close the connection in fail, so it is done here: with an unknown
        // number of bytes still to come, the next reply could not be told from them. The caller
        // has to connect again.
        close();
        return std::nullopt;
    }
    if (r != 0) {
        fail(Error::protocol, shown(request) + ": unexpected result " + std::to_string(r));
        return std::nullopt;
    }
    ReplyParser parser;
    parser.expect_bytes(1);
    if (!receive(parser, shown(request)))
        return std::nullopt;
    return parser.take_bytes();
}

// Works in two steps: the first command asks how many bytes are waiting, the second fetches no
// more than that. An empty vector means no data or a max_bytes of 0.
std::optional<std::vector<uint8_t>> Connection::trace_read(uint32_t cookie, size_t max_bytes)
{
    const std::array<uint8_t, 16> waiting{CMD_DEBUG, DEBUG_GET_TRACE_NB};
    const std::array<uint8_t, 16> none{};
    auto count = forward(cookie, waiting, ForwardKind::read, {}, 2);
    if (!count)
        return std::nullopt;
    // The count comes low byte first: bytes 34 12 (hexadecimal) give 0x1234 = 4660. It is then
    // held to the caller's limit and to the most that forward accepts, so a large backlog takes
    // several calls.
    const size_t n =
        std::min({static_cast<size_t>((*count)[0] | (*count)[1] << 8), max_bytes, kMaxForwardData});
    if (n == 0)
        return std::vector<uint8_t>();
    return forward(cookie, none, ForwardKind::read_trace, {}, n);
}

// ---------------------------------------------------------------------------
// Memory and registers

std::optional<uint32_t> Connection::read_debug_reg(uint32_t cookie, uint32_t address, int ap)
{
    // Number bases differ within one request: the address goes out in hexadecimal, the cookie id
    // and `ap` in decimal.
    auto f =
        text_result(format("zolvix-tcp-read-debug-reg %u %x %d\n", cookie, address, ap), "1 %d %x");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[1].number)) : std::nullopt;
}

bool Connection::write_debug_reg(uint32_t cookie, uint32_t address, uint32_t value, int ap)
{
    return text_result(
               format("zolvix-tcp-write-debug-reg %u %x %x %d\n", cookie, address, value, ap),
               "1 %d")
        .has_value();
}

bool Connection::read_all_regs(uint32_t cookie, int ap)
{
    return text_result(format("zolvix-tcp-read-regs %u %d\n", cookie, ap), "1 %d").has_value();
}

std::optional<uint32_t> Connection::read_reg(uint32_t cookie, unsigned number, int ap)
{
    // The register number is sent in hexadecimal, so xpsr, number 16, goes out as 10. write_reg
    // does the same.
    auto f = text_result(format("zolvix-tcp-read-reg %u %x %d\n", cookie, number, ap), "1 %d %x");
    return f ? std::optional<uint32_t>(static_cast<uint32_t>((*f)[1].number)) : std::nullopt;
}

bool Connection::write_reg(uint32_t cookie, unsigned number, uint32_t value, int ap)
{
    return text_result(format("zolvix-tcp-write-reg %u %x %x %d\n", cookie, number, value, ap),
                       "1 %d")
        .has_value();
}

// False covers both an access the target refused and a broken link; only error() tells them apart.
bool Connection::rw_status(uint32_t cookie)
{
    return text_result(format("zolvix-usb-get-rw-status %u\n", cookie), "1 %d").has_value();
}

// Adds the place to the message of a target error; link and argument errors keep their text, as
// the address has no part in them. The address is the start of the piece that failed, and the
// fault itself may lie anywhere within that piece. The result is false so that the callers can
// return it.
bool Connection::memory_fault(uint32_t address)
{
    if (error_ == Error::target)
        error_text_ =
            format("the target faulted on the access at 0x%08x (", address) + error_text_ + ")";
    return false;
}

// `size` is the width of one access and `count` the number of accesses, so `out` needs room for
// size * count bytes. The reply is a line with the result and the byte count, followed by the
// bytes themselves.
bool Connection::read_piece(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count,
                            uint8_t *out, int ap)
{
    const std::string request =
        format("zolvix-tcp-read-mem %u %x %x %x %d\n", cookie, address, size, count, ap);
    // text_result is avoided because it would return on a negative result and leave the data bytes
    // unread.
    auto line = line_request(request);
    if (!line)
        return false;
    const auto f = parse_reply_line(*line, "1 %d %d");
    const uint64_t length = uint64_t{size} * count;
    // Without a matching length it is unknown how many bytes follow, so this is a protocol error
    // and the connection ends.
    if (!f || static_cast<uint64_t>((*f)[1].number) != length)
        return fail(Error::protocol, shown(request) + ": unexpected reply '" + shown(*line) + "'");
    ReplyParser parser;
    parser.expect_bytes(static_cast<size_t>(length));
    if (!receive(parser, shown(request)))
        return false;
    // Judged only after the data has been taken in: the bytes are expected after a negative result
    // too, and left unread they would make the next request fail. `out` is not touched in that
    // case.
    if ((*f)[0].number < 0)
        return fail(Error::target,
                    shown(request) + ": the probe answered " + std::to_string((*f)[0].number));
    const auto data = parser.take_bytes();
    std::copy(data.begin(), data.end(), out);
    return true;
}

bool Connection::write_piece(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count,
                             const uint8_t *data, int ap)
{
    const std::string request =
        format("zolvix-tcp-write-mem %u %x %x %x %d\n", cookie, address, size, count, ap);
    // The data follows the line in the same send, so a refused piece has already been transferred
    // in full and the stream stays in step.
    return text_result(request, "1 %d", std::span<const uint8_t>(data, size_t{size} * count))
        .has_value();
}

namespace {

// Cuts [address, address + length) into pieces: byte accesses up to the
// first word boundary, word accesses in chunks of at most `chunk` bytes,
// byte accesses for the rest.
struct Piece {
    // Counted from the start of the transfer; the callers add it both to the target address and to
    // their buffer.
    uint32_t offset;
    // Bytes per access, 1 or 4.
    uint32_t size;
    // Number of accesses, so the piece covers size * count bytes.
    uint32_t count;
};

// For address 0x20000003 and length 10 this gives one byte at offset 0, two words at offset 1
// (address 0x20000004) and one byte at offset 9. The pieces are in rising order, without gaps or
// overlap, and a length of 0 gives none.
std::vector<Piece> pieces_of(uint32_t address, size_t length, size_t chunk)
{
    std::vector<Piece> out;
    size_t offset = 0;
    // The outer & 3 turns the distance of 4 that an aligned address yields into 0. The minimum
    // covers a range that ends before the first word boundary.
    const size_t head = std::min<size_t>((4 - (address & 3)) & 3, length);
    for (size_t done = 0; done < head;) {
        const size_t n = std::min(head - done, chunk);
        out.push_back({static_cast<uint32_t>(offset), 1, static_cast<uint32_t>(n)});
        offset += n;
        done += n;
    }
    const size_t body = (length - head) & ~size_t{3};
    for (size_t done = 0; done < body;) {
        // Rounding the chunk down to whole words keeps the start of the next piece aligned. chunk
        // must be at least 4, or n would be 0 and the loop would never advance.
        const size_t n = std::min(body - done, chunk & ~size_t{3});
        out.push_back({static_cast<uint32_t>(offset), 4, static_cast<uint32_t>(n / 4)});
        offset += n;
        done += n;
    }
    // At most three bytes are left, fewer than the smallest usable chunk, so one piece is enough.
    if (offset < length)
        out.push_back({static_cast<uint32_t>(offset), 1, static_cast<uint32_t>(length - offset)});
    return out;
}

}  // namespace

bool Connection::read_memory(uint32_t cookie, uint32_t address, std::span<uint8_t> out,
                             const Progress &progress, int ap)
{
    // The sum is made in 64 bits because it would wrap in 32. A range may end exactly at the top:
    // 16 bytes at 0xFFFFFFF0 pass, 17 do not.
    if (uint64_t{address} + out.size() > (uint64_t{1} << 32))
        return fail(Error::argument, format("read of %llu bytes at 0x%08x: beyond the 4 GiB "
                                            "address space",
                                            static_cast<unsigned long long>(out.size()), address));
    uint64_t done = 0;
    for (const Piece &p : pieces_of(address, out.size(), kMaxReadRequest)) {
        // Stops at the first failure; pieces read before it are already in `out`. An empty range
        // sends no request and succeeds.
        if (!read_piece(cookie, address + p.offset, p.size, p.count, out.data() + p.offset, ap))
            return memory_fault(address + p.offset);
        done += uint64_t{p.size} * p.count;
        if (progress)
            progress(done, out.size());
    }
    return true;
}

std::optional<std::vector<uint8_t>> Connection::read_memory(uint32_t cookie, uint32_t address,
                                                            size_t length, const Progress &progress,
                                                            int ap)
{
    std::vector<uint8_t> data(length);
    // Unlike the overload that fills a span, a failure here gives no partial data.
    if (!read_memory(cookie, address, std::span<uint8_t>(data), progress, ap))
        return std::nullopt;
    return data;
}

bool Connection::write_memory(uint32_t cookie, uint32_t address, std::span<const uint8_t> data,
                              const Progress &progress, int ap)
{
    if (uint64_t{address} + data.size() > (uint64_t{1} << 32))
        return fail(Error::argument, format("write of %llu bytes at 0x%08x: beyond the 4 GiB "
                                            "address space",
                                            static_cast<unsigned long long>(data.size()), address));
    uint64_t done = 0;
    for (const Piece &p : pieces_of(address, data.size(), kMaxWriteRequest)) {
        // Pieces written before a failure stay written in the target, so false does not mean that
        // memory is unchanged.
        if (!write_piece(cookie, address + p.offset, p.size, p.count, data.data() + p.offset, ap))
            return memory_fault(address + p.offset);
        // Counts bytes, not accesses, so the last call of progress reports exactly the full size.
        done += uint64_t{p.size} * p.count;
        if (progress)
            progress(done, data.size());
    }
    return true;
}

}  // namespace zolvix
