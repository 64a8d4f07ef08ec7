// The telnet protocol: password logins on a Unix host (ephemeral-password).
#pragma once

#include "provision/registry.h"

namespace kpz::provision::telnet {

// Registers ephemeral-password for telnet (default port 23).
void Register(provision::Registry& registry);

}  // namespace kpz::provision::telnet
