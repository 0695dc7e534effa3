// A text control protocol for an emulated bus, so that a shell, a script or
// a test in any language can drive the probes while a program uses them
// (the launcher tools/zolvix-emu-probe serves it on a Unix socket).
//
// One request per line; words are separated by blanks. The reply is zero or
// more data lines followed by one final line, "ok" or "error <reason>".
// Probes are numbered from 1 in the order they were added (the order of
// --probe on the launcher's command line, then the order of "add").
//
//   help                      the list of requests
//   list                      one "probe ..." line per device (see below)
//   add PID[:SERIAL]          hot-add a probe (same syntax as --probe); the
//                             reply's data line describes it
//   unplug N | replug N       pull probe N out / plug it in again (new
//                             device number, probe state restarted)
//   trace N HEX               queue trace bytes (hex digits, even count) that
//                             the target of probe N emits
//   latency N MS              every reply of probe N comes MS milliseconds
//                             (0 to 60000) after its command block; 0 = at
//                             once. Other probes are not delayed.
//   busy N COUNT [STATUS] [only=CMD]
//                             the next COUNT replies carrying a status answer
//                             STATUS (hex, default 10: access point wait);
//                             the command is not carried out, the host retries
//   fail N COUNT [STATUS] [only=CMD]
//                             the same with a failure status (default 08)
//   stall N COUNT [only=CMD]  the next COUNT replies do not come at all
//   short N COUNT [only=CMD]  the next COUNT replies lack their last byte
//   clear-faults N            drop the faults still queued
//   log N                     one "exchange ..." line per command block
//                             received since the last clear-log, in order
//   clear-log N
//   state N                   one "state ..." line: mode byte, interface
//                             claimed, trace started, trace bytes queued,
//                             resets received
//
// CMD names a command as hex digits: its first byte (F1, FB, F7, F5) or, for
// the families F2, F3 and F4, its first two bytes (F23B, F207).
//
// Data lines:
//   probe N VVVV:PPPP SERIAL plugged|unplugged /dev/bus/usb/BBB/DDD
//   exchange EP CMD OUT IN
//   state mode M claimed 0|1 trace 0|1 trace-pending K resets R
// where EP is the OUT endpoint of the block (hex), CMD the 16-byte block,
// OUT the data phase that followed it and IN the reply bytes the host took,
// each in hex ("-" when empty).
#pragma once

#include <cstdint>
#include <string>

#include "emu_probe.h"

namespace emu {

// Largest modelled latency the launcher and the control protocol accept.
constexpr unsigned kMaxLatencyMs = 60000;

// Reads a latency in milliseconds (decimal, 0 to kMaxLatencyMs).
bool parse_latency_ms(const std::string &text, unsigned *ms);

// True for the product ids of the supported probes (vendor kVendorId).
bool is_probe_pid(uint16_t pid);

// Reads "PID[:SERIAL]": PID in hex, one of the supported product ids;
// SERIAL either 24 characters (50-byte serial descriptor) or 0x and 24 hex
// digits (12 binary bytes, 26-byte descriptor); without it the bus makes up
// a distinct serial. Fills `config` (V3 settings for 374E, V2 otherwise) and
// returns an empty string, or returns what is wrong.
std::string parse_probe_argument(const std::string &text, ProbeConfig *config);

// Runs one request line (without its line end) against `bus`; returns the
// whole reply, every line ended by '\n'.
std::string run_control_request(Bus &bus, const std::string &line);

}  // namespace emu
