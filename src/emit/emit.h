// Standard payloads: the credential as a JSON document, or its primary field
// alone (raw). The gateway payload is built elsewhere.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "provision/credential.h"

namespace kpz::config {
class Config;
}

namespace kpz::emit {

// The payload bytes for the configured mode and format. Refusals are
// KPZ-INT-0002 records (category config or internal).
base::Result<std::string> For(const provision::Credential* cred, const config::Config& cfg);
// For, given the mode and format texts directly.
base::Result<std::string> ForMode(const provision::Credential* cred, std::string_view mode,
                                  std::string_view format);
// "" or "json": the JSON document; "raw": the primary field alone.
base::Result<std::string> Standard(const provision::Credential* cred, std::string_view format);

base::Result<std::string> StandardJSON(const provision::Credential& cred);
base::Result<std::string> StandardRaw(const provision::Credential& cred);

// Indented JSON (two spaces per level) with "<", ">" and "&" unescaped,
// invalid UTF-8 replaced, and one final line feed. Keys keep their order.
base::Result<std::string> MarshalNoEscape(const nlohmann::ordered_json& value);

}  // namespace kpz::emit
