// Client side of the gdb remote serial protocol (see emu_rsp.h).
#include "emu_rsp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace emu {

namespace {

// Speaks the gdb remote protocol to a stub in two layers. rsp_frame turns a payload into wire
// text, and RspParser turns received bytes back into queued events whatever the read boundaries.
// RspClient joins them over a loopback socket: fill() feeds the parser, next_packet() drains its
// events and handles acknowledgements, and request() picks the reply out of console output and
// stop replies. A lost connection shows as fd_ below 0, which the sending and reading paths check,
// so connect() has to succeed before anything is exchanged.
constexpr char kHexDigits[] = "0123456789abcdef";
// How often one packet of ours is sent again after the stub refused it.
constexpr int kMaxResends = 3;

// Gives -1 for a non-hex character, so callers test the sign before combining digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool needs_escape(char c)
{
    return c == '$' || c == '#' || c == '}' || c == '*';
}

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    // The cast truncates, so less than a whole millisecond left counts as 0 and ends a wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Console output is "O" plus hex digits only; "OK" is an ordinary reply and must get through to
// the caller.
bool is_console_output(const std::string &p)
{
    if (p.size() < 2 || p[0] != 'O' || p == "OK")
        return false;
    for (size_t i = 1; i < p.size(); ++i)
        if (hex_value(p[i]) < 0)
            return false;
    return true;
}

}  // namespace

std::string rsp_frame(std::string_view payload)
{
    std::string out = "$";
    uint8_t sum = 0;
    for (char c : payload) {
        if (needs_escape(c)) {
            out += '}';
            // The checksum covers the bytes as sent, so the escape character counts as well. A
            // payload of "}" goes out as "$}]#da": 0x7d ^ 0x20 is 0x5d, and 0x7d + 0x5d is 0xda.
            sum = static_cast<uint8_t>(sum + '}');
            c = static_cast<char>(c ^ 0x20);
        }
        out += c;
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    out += '#';
    out += kHexDigits[sum >> 4];
    out += kHexDigits[sum & 0xF];
    return out;
}

std::string to_hex(const uint8_t *data, size_t length)
{
    std::string s;
    s.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        s += kHexDigits[data[i] >> 4];
        s += kHexDigits[data[i] & 0xF];
    }
    return s;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return bytes;
}

// ---- RspParser ----

void RspParser::feed(const char *data, size_t length)
{
    // The state lives in members, so a packet cut anywhere, even between its two checksum digits,
    // resumes with the next call.
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Data;
                raw_.clear();
                overflow_ = false;
                sum_ = 0;
            } else if (c == '+') {
                events_.push_back({Kind::Ack, {}});
            } else if (c == '-') {
                events_.push_back({Kind::Nack, {}});
            }
            break;
        case State::Data:
            if (c == '#') {
                state_ = State::Check1;
            } else {
                // Bytes past the size limit are still consumed up to '#', which keeps the parser
                // in step with the stream and lets the next packet parse normally.
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                if (raw_.size() < kMaxPayload)
                    raw_ += c;
                else
                    overflow_ = true;
            }
            break;
        case State::Check1:
            check_ = hex_value(c) << 4;
            state_ = State::Check2;
            break;
        case State::Check2:
            check_ |= hex_value(c);
            if (hex_value(c) < 0)
                check_ = -1;
            state_ = State::Idle;
            finish_packet();
            break;
        }
    }
}

void RspParser::finish_packet()
{
    // The checksum is compared before unescaping because it was taken over the raw bytes. Exactly
    // one event is queued for each finished packet, good or bad.
    if (overflow_ || check_ < 0 || check_ != sum_) {
        events_.push_back({Kind::BadPacket, {}});
        return;
    }
    std::string out;
    bool bad = false;
    for (size_t i = 0; i < raw_.size(); ++i) {
        const char c = raw_[i];
        if (c == '}' && i + 1 < raw_.size()) {
            // The escaped byte is appended here without another look, so an escaped '*' is data
            // and starts no run.
            out += static_cast<char>(raw_[++i] ^ 0x20);
        } else if (c == '*' && i + 1 < raw_.size() && !out.empty()) {
            // Run-length: the previous character repeated (count - 29) more times.
            const int count = static_cast<uint8_t>(raw_[++i]) - 29;
            // A space after '*' is 32, so "0* " adds 32 - 29 = 3 more zeros and gives "0000". A
            // count byte below 29 spoils the whole packet.
            if (count < 0)
                bad = true;
            else
                out.append(static_cast<size_t>(count), out.back());
        } else if (c == '}' || c == '*') {
            // Reached when '}' or '*' ends the packet, or when '*' has no earlier character to
            // repeat.
            bad = true;
        } else {
            out += c;
        }
    }
    if (bad)
        events_.push_back({Kind::BadPacket, {}});
    else
        events_.push_back({Kind::Packet, std::move(out)});
}

std::optional<RspParser::Event> RspParser::next()
{
    if (read_ >= events_.size())
        return std::nullopt;
    Event e = std::move(events_[read_++]);
    // The queue is emptied only once the last event has been taken; until then read_ marks the
    // position, which avoids shifting the remaining events each time.
    if (read_ == events_.size()) {
        events_.clear();
        read_ = 0;
    }
    return e;
}

// ---- stop replies ----

std::optional<StopReply> parse_stop_reply(std::string_view p)
{
    if (p.size() < 3)
        return std::nullopt;
    const char kind = p[0];
    if (kind != 'S' && kind != 'T' && kind != 'W' && kind != 'X')
        return std::nullopt;
    const int hi = hex_value(p[1]), lo = hex_value(p[2]);
    if (hi < 0 || lo < 0)
        return std::nullopt;
    StopReply r;
    // "X" is reported as Signal, like "S" and "T"; only "W" carries an exit status. The two digits
    // are hex, so "W10" gives 16.
    r.kind = kind == 'W' ? StopReply::Kind::Exited : StopReply::Kind::Signal;
    r.signal = hi << 4 | lo;
    if (kind != 'T')
        return r;
    // "T" pairs: name:value; ...
    size_t pos = 3;
    while (pos < p.size()) {
        const size_t colon = p.find(':', pos);
        const size_t semi = p.find(';', pos);
        // A field without a colon ends the scan, but what was found before it is kept. With no
        // semicolon left, semi is npos, so the last pair still passes.
        if (colon == std::string_view::npos || colon > semi)
            break;
        const std::string_view name = p.substr(pos, colon - pos);
        const std::string_view value =
            p.substr(colon + 1, (semi == std::string_view::npos ? p.size() : semi) - colon - 1);
        if (name == "watch" || name == "rwatch" || name == "awatch") {
            r.watch = true;
            uint32_t a = 0;
            // In "T05watch:20000000;" the value becomes 0x20000000. Non-hex characters are
            // skipped, and only the last eight digits survive in 32 bits.
            for (char c : value)
                if (hex_value(c) >= 0)
                    a = a << 4 | static_cast<uint32_t>(hex_value(c));
            r.watch_address = a;
        }
        if (semi == std::string_view::npos)
            break;
        pos = semi + 1;
    }
    return r;
}

// ---- RspClient ----

RspClient::~RspClient()
{
    close();
}

bool RspClient::connect(uint16_t port, std::string *error)
{
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Switched after connecting, so the connect itself blocks. fill() relies on this mode: it
    // reads until EAGAIN and would otherwise hang once the data ran out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    no_ack_ = false;
    // Half a packet or an unread stop reply from the previous connection must not leak into this
    // one.
    parser_ = RspParser{};
    stop_.reset();
    return true;
}

// May be called repeatedly. Parser events and a kept stop reply stay readable until the next
// connect().
void RspClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RspClient::send_raw(std::string_view bytes)
{
    size_t done = 0;
    // The stub reads promptly; a full socket buffer gets a short bounded wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
                // Part of a packet may already be out, so the connection is dropped rather than
                // left in the middle of a frame.
                close();
                return false;
            }
        } else {
            close();
            return false;
        }
    }
    return fd_ >= 0;
}

bool RspClient::send_packet(std::string_view payload)
{
    // Kept whole so that next_packet() can repeat it when the stub refuses it; each new packet
    // gets a fresh resend allowance.
    last_sent_ = rsp_frame(payload);
    resends_ = 0;
    return send_raw(last_sent_);
}

bool RspClient::send_interrupt()
{
    return send_raw("\x03");
}

bool RspClient::fill(int timeout_ms)
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    // A time-out is no failure: true means only that the connection still stands, not that bytes
    // arrived.
    if (ready <= 0)
        return true;  // nothing yet (or interrupted)
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            parser_.feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        close();  // closed by the stub, or failed
        return false;
    }
}

bool RspClient::start_no_ack(int timeout_ms)
{
    const auto reply = request("QStartNoAckMode", timeout_ms);
    // The flag changes only after the reply is in, so the "OK" itself is still acknowledged.
    if (reply && *reply == "OK")
        no_ack_ = true;
    return no_ack_;
}

std::optional<std::string> RspClient::next_packet(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Queued events come before any look at the socket, so packets already parsed are returned
        // even after a close or with a time-out of 0.
        while (auto e = parser_.next()) {
            switch (e->kind) {
            case RspParser::Kind::Ack:
                break;
            case RspParser::Kind::Nack:
                // Once the resends are used up, further refusals are ignored and the caller runs
                // into its time-out.
                if (!no_ack_ && !last_sent_.empty() && resends_++ < kMaxResends)
                    send_raw(last_sent_);
                break;
            case RspParser::Kind::BadPacket:
                if (!no_ack_)
                    send_raw("-");
                break;
            case RspParser::Kind::Packet:
                if (!no_ack_)
                    send_raw("+");
                return std::move(e->payload);
            }
        }
        if (fd_ < 0)
            return std::nullopt;
        const int left = remaining_ms(deadline);
        if (!fill(left))
            return std::nullopt;
        // With no time left, one more round is made only if the last read completed an event.
        if (!parser_.pending() && left == 0)
            return std::nullopt;
    }
}

std::optional<std::string> RspClient::request(std::string_view payload, int timeout_ms)
{
    if (!send_packet(payload))
        return std::nullopt;
    // One deadline covers the whole exchange, so a stream of console packets cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool asks_stop = payload == "?";
    for (;;) {
        auto p = next_packet(remaining_ms(deadline));
        if (!p)
            return std::nullopt;
        if (is_console_output(*p))
            continue;
        // Only "?" takes a stop reply as its answer. For other requests it is set aside, a later
        // one replacing an earlier one, and the wait goes on.
        if (!asks_stop && parse_stop_reply(*p)) {
            stop_ = std::move(p);
            continue;
        }
        return p;
    }
}

std::optional<std::string> RspClient::take_stop()
{
    // A moved-from optional still holds a value, so the reset is what makes the next call return
    // nullopt.
    auto s = std::move(stop_);
    stop_.reset();
    return s;
}

}  // namespace emu
