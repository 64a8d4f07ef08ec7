/*
 * Turns a provisioned credential into the text of its payload. For takes the mode and format from
 * the config and passes them to ForMode, which settles the mode; Standard then settles the format
 * and calls StandardJSON or StandardRaw. Each step refuses what it does not know, and all failures
 * that leave through For carry one code, with the category telling a wrong setting from an
 * internal fault. MarshalNoEscape is the shared encoder and returns a plain error, which
 * StandardJSON wraps in such a record.
 */
#include "emit/emit.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "kpzerr/kpzerr.h"

namespace kpz::emit {
namespace {

constexpr std::string_view kCode = "KPZ-INT-0002";

base::Error Refuse(std::string_view category, std::string message, std::string remediation) {
  return kpzerr::New(std::string(kCode), category, std::move(message), std::move(remediation));
}

// RFC 3339 in UTC, whole seconds (the fraction is cut, not rounded).
std::string FormatExpiry(provision::Time t) {
  // floor rounds down even before 1970, where a duration_cast would round towards zero: 1 ms
  // before the epoch becomes second -1, not 0.
  return base::FormatUnixRFC3339(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The encoder writes U+2028 and U+2029 as they are; escape them, as
// JavaScript-embedded JSON needs (they only ever occur inside strings).
std::string EscapeLineSeparators(std::string_view s) {
  return base::ReplaceAll(base::ReplaceAll(s, "\xE2\x80\xA8", "\\u2028"), "\xE2\x80\xA9",
                          "\\u2029");
}

}  // namespace

base::Result<std::string> MarshalNoEscape(const nlohmann::ordered_json& value) {
  std::string out;
  // The replace handler turns invalid UTF-8 into U+FFFD, so bad text in a credential does not end
  // up as an exception.
  try {
    // Not ASCII-only, so "<", ">" and "&" (and all other text) stay as they are.
    out = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    // The exception's text may quote the payload, which holds secrets.
    return base::Fail(base::NewError("json: the value could not be encoded"));
  }
  // This has to follow the encoding: put in earlier, the backslash of the escape would itself be
  // escaped.
  out = EscapeLineSeparators(out);
  out.push_back('\n');
  return out;
}

base::Result<std::string> StandardJSON(const provision::Credential& c) {
  // Keys come out in the order they are added, so moving a line below changes the payload.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Leaves out empty fields. Protocol and method bypass it and are present even when empty.
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["protocol"] = c.Protocol;
  j["method"] = c.Method;
  text("username", c.Username);
  text("password", c.Password);
  text("private_key", c.PrivateKey);
  text("public_key", c.PublicKey);
  text("bearer_token", c.BearerToken);
  text("client_cert", c.ClientCert);
  text("client_key", c.ClientKey);
  text("target_host", c.TargetHost);
  // Port 0 stands for no port.
  if (c.TargetPort != 0) j["target_port"] = c.TargetPort;
  text("target_database", c.TargetDatabase);
  text("target_domain", c.TargetDomain);
  text("api_server", c.APIServer);
  text("namespace", c.Namespace);
  if (c.ExpiresAt) j["expires_at"] = FormatExpiry(*c.ExpiresAt);
  // Works on a copy, as the credential is const. Notes come first and the connection hints after
  // them, under the one key "notes".
  std::vector<std::string> notes = c.Notes;
  notes.insert(notes.end(), c.ConnectionHint.begin(), c.ConnectionHint.end());
  if (!notes.empty()) j["notes"] = notes;
  base::Result<std::string> out = MarshalNoEscape(j);
  if (!out) {
    // Wraps rather than refuses, so that the encoder's error stays attached as the cause.
    return base::Fail(kpzerr::Wrap(std::string(kCode), kpzerr::kInternal,
                                   "the payload could not be encoded",
                                   "this is a kpz defect; report it with the message above",
                                   out.error()));
  }
  return out;
}

base::Result<std::string> StandardRaw(const provision::Credential& c) {
  // Points at the chosen field, so the check for emptiness and the return are shared by all four
  // kinds. An empty Primary is a config matter, because JSON would work for that method; an
  // unknown name is an internal fault.
  const std::string* field = nullptr;
  if (c.Primary == provision::kFieldPassword) {
    field = &c.Password;
  } else if (c.Primary == provision::kFieldPrivateKey) {
    field = &c.PrivateKey;
  } else if (c.Primary == provision::kFieldClientCert) {
    field = &c.ClientCert;
  } else if (c.Primary == provision::kFieldBearerToken) {
    field = &c.BearerToken;
  } else if (c.Primary.empty()) {
    return base::Fail(Refuse(
        kpzerr::kConfig,
        base::Sprintf("%s method %q has no single primary credential field", c.Protocol, c.Method),
        "use --format json, which can carry every field this method produces"));
  } else {
    return base::Fail(Refuse(kpzerr::kInternal,
                             base::Sprintf("%s method %q declared unknown primary field %q",
                                           c.Protocol, c.Method, c.Primary),
                             "this is a kpz defect; report it"));
  }
  // An empty payload would look like success to whoever reads it, so it is refused.
  if (field->empty()) {
    return base::Fail(Refuse(
        kpzerr::kInternal,
        base::Sprintf("%s method %q produced an empty %s", c.Protocol, c.Method, c.Primary),
        "this is a kpz defect: provisioning reported success without producing a credential"));
  }
  // Returned byte for byte: unlike the JSON form, no line feed is added.
  return *field;
}

base::Result<std::string> Standard(const provision::Credential* cred, std::string_view format) {
  // Tested before the format, so a missing credential is reported even when the format is wrong
  // too.
  if (cred == nullptr) {
    return base::Fail(Refuse(
        kpzerr::kInternal, "nothing to emit: provisioning returned no credential",
        "this is a kpz defect \xE2\x80\x94 a provisioner returned success with no credential"));
  }
  // Names are compared exactly, so "JSON" is an unknown format.
  if (format.empty() || format == config::kFormatJSON) return StandardJSON(*cred);
  if (format == config::kFormatRaw) return StandardRaw(*cred);
  return base::Fail(Refuse(kpzerr::kConfig, base::Sprintf("unknown payload format %q", format),
                           "use json or raw"));
}

base::Result<std::string> ForMode(const provision::Credential* cred, std::string_view mode,
                                  std::string_view format) {
  // The mode is judged before the credential is looked at; a null one passes through to Standard,
  // which refuses it.
  if (mode.empty() || mode == config::kModeStandard) return Standard(cred, format);
  if (mode == config::kModeOvrane) {
    return base::Fail(Refuse(kpzerr::kInternal,
                             "ovrane mode must be emitted through emit.Ovrane, not emit.For",
                             "this is a kpz defect; report it"));
  }
  return base::Fail(
      Refuse(kpzerr::kConfig, base::Sprintf("unknown mode %q", mode), "use standard or ovrane"));
}

base::Result<std::string> For(const provision::Credential* cred, const config::Config& cfg) {
  return ForMode(cred, cfg.Mode, cfg.Format);
}

}  // namespace kpz::emit
