// A TCP connect shared by every client that speaks over a socket (SSH,
// Redis, CQL), so that a failure to connect is told apart from a failed
// handshake and bounded by its own timeout.
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kpz::transport {

// Connects to host:port (each resolved address in turn) within timeout and
// the context's deadline. Gives a connected, blocking socket, or a NetError
// ("dial tcp ...") when a connect failed or timed out; a cancellation gives
// an error wrapping the context's.
base::Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port,
                          base::Duration timeout);

}  // namespace kpz::transport
