// A small client of the gdb remote serial protocol, enough to drive a CPU
// emulator's gdb stub: packet framing ($payload#xx with checksum, escaping
// and run-length decoding), acknowledgements, no-ack mode, the interrupt
// byte, and bounded waits on a non-blocking loopback socket.
//
// The framing (rsp_frame, RspParser) knows nothing of sockets so that it can
// be checked byte by byte; RspClient puts it on a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// "$" + payload with '$', '#', '}' and '*' escaped + "#" + two hex digits of
// the sum of the bytes between them.
std::string rsp_frame(std::string_view payload);

// Bytes <-> lower-case hex text; from_hex gives nullopt on an odd length or
// a non-hex character.
std::string to_hex(const uint8_t *data, size_t length);
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Stream parser of what a stub sends: acknowledgements and packets, in any
// split across reads. Bytes outside a packet other than '+' and '-' are
// dropped.
class RspParser {
 public:
    enum class Kind { Ack, Nack, Packet, BadPacket };
    struct Event {
        Kind kind;
        std::string payload;  // Packet: unescaped, run-length expanded
    };
    // Largest payload kept (before expansion); a longer packet is dropped and
    // reported as BadPacket.
    static constexpr size_t kMaxPayload = 64 * 1024;

    // Takes bytes; complete events queue up for next().
    void feed(const char *data, size_t length);
    std::optional<Event> next();
    bool pending() const { return read_ < events_.size(); }

 private:
    enum class State { Idle, Data, Check1, Check2 };
    void finish_packet();

    State state_ = State::Idle;
    std::string raw_;
    bool overflow_ = false;
    uint8_t sum_ = 0;
    int check_ = 0;
    std::vector<Event> events_;
    size_t read_ = 0;
};

// A stop reply ("S", "T", "W", "X" packets) as far as a debugger needs it.
struct StopReply {
    enum class Kind { Signal, Exited };
    Kind kind = Kind::Signal;
    int signal = 0;      // signal number, or exit status
    bool watch = false;  // a watchpoint triggered
    uint32_t watch_address = 0;
};
// nullopt when `payload` is no stop reply.
std::optional<StopReply> parse_stop_reply(std::string_view payload);

// One connection to a stub. Not thread-safe.
class RspClient {
 public:
    RspClient() = default;
    ~RspClient();
    RspClient(const RspClient &) = delete;
    RspClient &operator=(const RspClient &) = delete;

    // Connects to 127.0.0.1:port, once; false with `error` set when that fails.
    bool connect(uint16_t port, std::string *error);
    void close();
    // False once the connection failed or the stub closed it.
    bool connected() const { return fd_ >= 0; }

    // Asks for no-ack mode (after which neither side acknowledges).
    bool start_no_ack(int timeout_ms);

    bool send_packet(std::string_view payload);
    bool send_interrupt();

    // The next packet, waiting at most timeout_ms (0: only what has arrived).
    // nullopt on time-out or a lost connection. In ack mode, a good packet is
    // acknowledged and a bad one refused; a refused packet of ours is sent
    // again.
    std::optional<std::string> next_packet(int timeout_ms);

    // Sends `payload` and waits for its reply, skipping console output ("O"
    // packets). A stop reply that arrives meanwhile is kept for take_stop().
    std::optional<std::string> request(std::string_view payload, int timeout_ms);

    // A stop reply that request() set aside, once.
    std::optional<std::string> take_stop();

 private:
    bool send_raw(std::string_view bytes);
    // Reads what the socket has, waiting at most timeout_ms for the first
    // byte; false when the connection is gone.
    bool fill(int timeout_ms);

    int fd_ = -1;
    bool no_ack_ = false;
    RspParser parser_;
    std::string last_sent_;
    int resends_ = 0;
    std::optional<std::string> stop_;
};

}  // namespace emu
