// Framing of the gdb remote serial protocol: packets "$payload#cs", their
// acknowledgements, the escaping of binary data and the interrupt byte.
// Knows no packet meanings and no sockets: it is fed the bytes that arrived
// and hands back what they made up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rsp {

// What the debugger sent, in the order it arrived.
struct Event {
    enum class Kind { packet, interrupt };
    Kind kind = Kind::packet;
    std::string payload;  // decoded payload of a packet (escapes and runs undone)
};

// The sum of the bytes modulo 256, as both ends compute it.
uint8_t checksum(std::string_view bytes);

// Escapes the four bytes that cannot appear as themselves inside a packet
// ('#', '$', '}', '*'): each becomes '}' followed by the byte XOR 0x20.
std::string escape_binary(std::string_view data);

// Undoes escapes ('}' x gives x XOR 0x20) and run-length encoding ('*' n
// repeats the byte before it n - 29 times). False when the text is malformed
// (an escape or a run at the end, a run with nothing before it or a count out
// of range).
bool decode_payload(std::string_view raw, std::string &out);

// "$" payload "#" two hex digits; the payload is sent as given (callers escape
// binary data with escape_binary first).
std::string frame_packet(std::string_view payload);

class Framer {
 public:
    // Largest raw packet body accepted; a longer one is dropped whole.
    explicit Framer(size_t max_body = 0x4000 + 64) : max_body_(max_body) {}

    // Consumes received bytes. Complete packets and interrupts are appended to
    // `events`; acknowledgements owed to the debugger ('+' or '-'), and a packet
    // to send again when the debugger asked for it with '-', are appended to
    // `to_send`. The last reply is sent again at most once per call, however
    // many '-' arrived together.
    void feed(std::string_view bytes, std::vector<Event> &events, std::string &to_send);

    // Frames a reply and remembers it for a retransmission request.
    std::string frame(std::string_view payload);

    // After the reply to QStartNoAckMode has gone out, neither side acknowledges.
    void set_no_ack(bool on) { no_ack_ = on; }
    bool no_ack() const { return no_ack_; }

    // Packets refused for a bad checksum, a bad encoding or their size.
    unsigned dropped() const { return dropped_; }

 private:
    enum class State { idle, body, check_high, check_low };
    void finish_packet(std::vector<Event> &events, std::string &to_send);

    size_t max_body_;
    State state_ = State::idle;
    std::string body_;
    bool overflow_ = false;
    uint8_t sent_sum_ = 0;
    bool no_ack_ = false;
    std::string last_sent_;
    unsigned dropped_ = 0;
};

// Hex helpers shared by the packet layer.
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view hex, std::string &out);
int hex_digit(char c);

}  // namespace rsp
