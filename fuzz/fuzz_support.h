// Shared harness of the fuzz targets: the server's own event loop and
// request path, driven over a real socket pair.
//
// A connection is a socket pair: one end is a client record in the server's
// connection list, the other end belongs to the harness. A writer thread
// sends the request bytes piece by piece (each piece is taken by the server
// before the next is sent, so every piece arrives in its own receive, and a
// request split over pieces has to be gathered), then ends its direction; a
// reader thread collects every reply byte; the calling thread runs
// non_blocking_accept_main(), which returns once the server has closed the
// record (the client's end of stream reaches it as a receive of 0). Requests
// that act on a probe run on that probe's worker thread, as in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Once per process: the log goes to /dev/null at debug level (so that every
// debug line is formatted too), libusb starts and the registry is filled
// from the probes present.
void init_server();

// Runs one connection as described above; returns every byte the server
// sent on it. Aborts (a finding) when the server has not taken a piece
// within 60 s.
Bytes run_connection(const std::vector<Bytes> &pieces);

// A complete request sent in pieces, and the request as a whole.
struct Request {
    std::vector<Bytes> pieces;
    Bytes whole;  // empty: the next request does not wait for a reply
};
// Like run_connection, but as a client does: each request is sent once the
// reply to the one before has come whole (see take_reply), so that two
// requests never share a receive. Aborts when a reply has not come whole
// within 20 s while the connection stays open.
Bytes run_requests(const std::vector<Request> &requests);

// The server's log (debug level) of the last connection run.
extern std::string last_log;

// What must hold after every connection: no socket record and no
// association is left behind. Aborts otherwise.
void check_server_state();

// Cookie ids start from the first one again, so that inputs naming cookie
// id 256 reach the association the harness opened.
void reset_cookie_ids();

// True when a request starting anywhere in data could end the process
// ("zolvix-exit" without "-mode"): such inputs are skipped.
bool may_end_process(const uint8_t *data, size_t size);

Bytes to_bytes(std::string_view text);

// Id of the registry entry at a position (0 when there is none).
uint32_t probe_id_at(unsigned position);

// Reply framing of the protocol: how many reply bytes a complete request
// gets, read from the front of the reply stream. Returns false when the
// stream cannot hold a well-framed reply to this request. Binary replies
// have fixed lengths per command; text replies are one line, the memory read
// line "1 r n" is followed by n bytes.
bool take_reply(const Bytes &request, const Bytes &stream, size_t &offset);

}  // namespace fuzz
