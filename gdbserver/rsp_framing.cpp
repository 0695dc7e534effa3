/*
 * Turns the debugger's byte stream into events, and replies into packets. Received bytes go
 * through feed, a state machine that collects the raw body between '$' and '#', reads two checksum
 * digits and hands over to finish_packet, which verifies, decodes and queues the packet. Replies
 * go through frame, which keeps a copy for a retransmission request while acknowledgements are on.
 * The parsing state lives in the Framer, so a packet may arrive split over several feed calls.
 */
#include "rsp_framing.h"

namespace rsp {

namespace {
constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(char c)
{
    return c == '#' || c == '$' || c == '}' || c == '*';
}
}  // namespace

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers test for the negative
// value before they use the digit.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// An odd length is refused before `out` is touched; a bad digit is only found on the way, so after
// false `out` may hold the bytes decoded up to there.
bool from_hex(std::string_view hex, std::string &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

uint8_t checksum(std::string_view bytes)
{
    uint8_t sum = 0;
    for (unsigned char b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    return sum;
}

std::string escape_binary(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (needs_escape(c)) {
            out.push_back('}');
            // XOR 0x20 moves the byte off the reserved values: '#' (0x23) goes out as '}' 0x03,
            // and the same XOR brings it back.
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool decode_payload(std::string_view raw, std::string &out)
{
    out.clear();
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '}') {
            if (i + 1 >= raw.size())
                return false;
            out.push_back(static_cast<char>(raw[++i] ^ 0x20));
        } else if (c == '*') {
            // A run: the previous byte again, (count - 29) more times. Counts that
            // would be '#' or '$' are never sent; 126 ('~') is the largest.
            if (out.empty() || i + 1 >= raw.size())
                return false;
            const int count = static_cast<unsigned char>(raw[++i]) - 29;
            // The accepted count bytes run from ' ' (32 - 29 = 3) to '~' (126 - 29 = 97): "0* "
            // decodes to "0000".
            if (count < 3 || count > 126 - 29)
                return false;
            out.append(static_cast<size_t>(count), out.back());
        } else {
            out.push_back(c);
        }
    }
    return true;
}

std::string frame_packet(std::string_view payload)
{
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back('$');
    out.append(payload);
    out.push_back('#');
    // The sum covers the payload as it is sent, escapes included: "OK" is 0x4f + 0x4b = 0x9a,
    // giving "$OK#9a".
    const uint8_t sum = checksum(payload);
    out.push_back(kHex[sum >> 4]);
    out.push_back(kHex[sum & 0x0F]);
    return out;
}

std::string Framer::frame(std::string_view payload)
{
    std::string framed = frame_packet(payload);
    if (!no_ack_)
        last_sent_ = framed;
    return framed;
}

void Framer::feed(std::string_view bytes, std::vector<Event> &events, std::string &to_send)
{
    // The debugger waits for the packet again after a '-': more of them in the
    // same receive ask for nothing new, so the last reply goes out once.
    bool resent = false;
    for (char c : bytes) {
        switch (state_) {
        case State::idle:
            if (c == '$') {
                state_ = State::body;
                body_.clear();
                overflow_ = false;
            } else if (c == '\x03') {
                events.push_back({Event::Kind::interrupt, {}});
            } else if (c == '-' && !no_ack_ && !last_sent_.empty() && !resent) {
                to_send += last_sent_;
                resent = true;
            }
            // '+' and line noise between packets are ignored.
            break;
        case State::body:
            if (c == '#') {
                state_ = State::check_high;
            } else if (c == '$') {
                // A new start inside a body: the old packet was cut short.
                ++dropped_;
                body_.clear();
                overflow_ = false;
            } else if (body_.size() < max_body_) {
                body_.push_back(c);
            } else {
                // The body stays at its limit and the rest is swallowed up to '#', so that
                // finish_packet refuses the packet instead of acting on a truncated one.
                overflow_ = true;
            }
            break;
        case State::check_high: {
            const int d = hex_digit(c);
            sent_sum_ = static_cast<uint8_t>((d < 0 ? 0 : d) << 4);
            state_ = d < 0 ? State::idle : State::check_low;
            if (d < 0) {
                ++dropped_;
                if (!no_ack_)
                    to_send.push_back('-');
            }
            break;
        }
        case State::check_low: {
            const int d = hex_digit(c);
            state_ = State::idle;
            if (d < 0) {
                ++dropped_;
                if (!no_ack_)
                    to_send.push_back('-');
                break;
            }
            sent_sum_ = static_cast<uint8_t>(sent_sum_ | d);
            finish_packet(events, to_send);
            break;
        }
        }
    }
}

void Framer::finish_packet(std::vector<Event> &events, std::string &to_send)
{
    Event ev;
    // In no-ack mode the checksum is not looked at (the transport is reliable
    // and the debugger may send anything there).
    const bool sum_ok = no_ack_ || checksum(body_) == sent_sum_;
    // The checksum is taken over the raw body, before decoding. A refused packet yields no event;
    // without acknowledgements the debugger is not told either, and only the dropped count shows
    // it.
    if (!sum_ok || overflow_ || !decode_payload(body_, ev.payload)) {
        ++dropped_;
        if (!no_ack_)
            to_send.push_back('-');
        return;
    }
    if (!no_ack_)
        to_send.push_back('+');
    events.push_back(std::move(ev));
}

}  // namespace rsp
