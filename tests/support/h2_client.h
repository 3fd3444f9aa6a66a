// An HTTP/2 client over one loopback connection (prior knowledge, no TLS)
// for what the libcurl client of http_client.h cannot do: a request whose
// body stops half-way and then waits, to see what the server answers on the
// stream and what becomes of the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace zorvane::testing {

// The answer on the stream (status 0 when none came; version 20), and what
// became of the stream and the connection.
struct H2Answer : HttpReply {
  bool stream_closed = false;      // the stream ended: its answer was whole, or it was reset
  bool goaway = false;             // the server sent GOAWAY
  bool connection_closed = false;  // the server closed the connection
};

// Sends `method` `path` on stream 1 with `headers` ("name", "value"; the
// pseudo-headers are made here, :authority 127.0.0.1), declaring a
// content-length of `declared` and sending only the bytes of `sent`; when
// those are fewer, the stream stays open for more that never come. Returns
// once the stream has ended, the connection has closed or `timeout` has
// passed, whichever is first.
H2Answer h2_request_with_partial_body(uint16_t port, const std::string& method, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& sent, size_t declared, std::chrono::milliseconds timeout);

}  // namespace zorvane::testing
