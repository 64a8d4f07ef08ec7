// Inner operations of the gateway client, exposed for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "audit/logger.h"
#include "base/error.h"

namespace kpz::ovrane {

// None, or "must be one OpenSSH public key (\"ssh-ed25519 AAAA...\")" unless
// the text is exactly one authorized_keys key line without options (a
// comment is allowed).
base::Error CheckHostKey(std::string_view text);

// The text escaped as one URL path segment: unreserved characters and
// "$&+:=@" stay, everything else becomes %XX.
std::string PathEscape(std::string_view s);

// The trimmed body up to its first line feed with the logger's secrets
// replaced, then cut to 300 bytes plus "…".
std::string FirstLine(std::string_view body, const audit::Logger& log);

// The URL without its user-info, for logs and user-facing links.
std::string WithoutUserInfo(std::string_view url);

// A Kubernetes API server text as "host:port" and its port.
std::pair<std::string, int64_t> KubeAPIServerAddress(std::string_view server);

}  // namespace kpz::ovrane
