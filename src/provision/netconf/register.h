// The netconf protocol: password logins on a Unix host (ephemeral-password).
#pragma once

#include "provision/registry.h"

namespace kpz::provision::netconf {

// Registers ephemeral-password for netconf (default port 830).
void Register(provision::Registry& registry);

}  // namespace kpz::provision::netconf
