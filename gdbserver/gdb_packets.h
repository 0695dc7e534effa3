// The packet layer: one debugger's conversation with one target, as a table
// of packet handlers (prefix, argument parsing, handler). Fed decoded packets
// and interrupts, it produces reply payloads; the caller frames and sends
// them. Knows nothing of sockets or of how the target is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "target.h"

namespace gdbserver {

// The target the packets drive comes from the shared target library.
using namespace zolvix::target;

// Largest packet the bridge accepts, as announced in qSupported (PacketSize).
constexpr size_t kPacketSize = 0x4000;

class GdbConversation {
 public:
  // `log_error` receives the one-line explanation of every failed operation.
  GdbConversation(Target& target, std::function<void(const std::string&)> log_error);

  struct Output {
    std::vector<std::string> replies;  // payloads, in order
    bool start_no_ack = false;         // after these replies, stop acknowledging
    bool close = false;                // end the connection after the replies
  };

  void on_packet(std::string_view packet, Output& out);
  void on_interrupt(Output& out);
  // While the target runs: asks it whether it stopped and, when it did,
  // emits the stop reply.
  void poll(Output& out);

  bool running() const { return running_; }
  // True once the conversation is over (detach, kill, or a lost server).
  bool ended() const { return ended_; }
  // True when it ended because the server went away.
  bool link_lost() const { return link_lost_; }
  // True when it ended because the target stopped answering while it ran.
  bool target_lost() const { return target_lost_; }

  // Consecutive failed polls of a running target after which it is taken
  // for gone (about 1.5 s of polls every 16 ms).
  static constexpr unsigned kPollFailuresBeforeGivingUp = 100;

 private:
  using Handler = void (GdbConversation::*)(std::string_view args, Output& out);
  struct PacketHandler {
    std::string_view prefix;
    Handler handler;
  };
  static const PacketHandler kPackets[];

  void handle_q_supported(std::string_view, Output&);
  void handle_xfer_features(std::string_view, Output&);
  void handle_no_ack(std::string_view, Output&);
  void handle_rcmd(std::string_view, Output&);
  void handle_attached(std::string_view, Output&);
  void handle_vcont_query(std::string_view, Output&);
  void handle_vcont(std::string_view, Output&);
  void handle_stop_query(std::string_view, Output&);
  void handle_read_registers(std::string_view, Output&);
  void handle_write_registers(std::string_view, Output&);
  void handle_read_register(std::string_view, Output&);
  void handle_write_register(std::string_view, Output&);
  void handle_read_memory(std::string_view, Output&);
  void handle_write_memory_hex(std::string_view, Output&);
  void handle_write_memory_binary(std::string_view, Output&);
  void handle_continue(std::string_view, Output&);
  void handle_step(std::string_view, Output&);
  void handle_insert_point(std::string_view, Output&);
  void handle_remove_point(std::string_view, Output&);
  void handle_detach(std::string_view, Output&);
  void handle_kill(std::string_view, Output&);
  void handle_thread_select(std::string_view, Output&);

  // Replies "E nn" and logs the explanation; ends the conversation when the
  // server went away. Returns false for a failure.
  bool check(const Result& r, Output& out, const char* what);
  void start(bool step, Output& out);
  std::string stop_reply(const StopInfo& why) const;
  void monitor_output(std::string_view text, Output& out);

  Target& target_;
  std::function<void(const std::string&)> log_error_;
  bool running_ = false;
  bool interrupt_pending_ = false;
  bool halt_requested_ = false;  // since the last stop reply
  bool halt_failed_ = false;     // that request failed: the next may ask again
  unsigned poll_failures_ = 0;  // consecutive
  bool target_lost_ = false;
  bool link_lost_ = false;
  bool ended_ = false;
  StopInfo last_stop_{StopInfo::Reason::interrupted};
};

// The target description sent for qXfer:features:read:target.xml.
std::string_view target_description();

}  // namespace gdbserver
