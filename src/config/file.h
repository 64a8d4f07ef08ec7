// The YAML configuration file: its record, and decoding with references
// resolved (except those a parameter overrides, and those under params).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/env.h"
#include "config/params.h"
#include "secretref/secretref.h"

namespace kpz::config {

struct FileLog {
  std::string level;
  std::string format;
};

struct FileIdentity {
  bool preserve_case = false;
  std::string prefix;
  int64_t max_len = 0;
  std::string username;
};

struct FileTransport {
  std::string kind;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string key_path;
  std::string known_hosts_path;
  std::string known_hosts_data;
  std::string host_key;
  bool insecure_ignore_host_key = false;
  bool sudo = false;
  std::string engine;
  std::string database;
  std::string tls_mode;
  std::string ca_cert_path;
  std::string ca_cert;
  std::optional<bool> use_https;
  std::string winrm_auth;
  std::string api_server;
  std::string base_dn;
  std::string oracle_connect_type;
  std::string oracle_odbc_driver;
  bool insecure_skip_verify = false;
};

struct FileOvrane {
  std::string url;
  std::string public_url;
  int64_t native_port = 0;
  bool insecure_skip_verify = false;
  std::string ca_cert_path;
  std::string ca_cert;
  std::string username;
  std::string role;
  std::string session_duration;
  std::optional<bool> record_session;
};

struct FileConfig {
  std::string mode;
  std::string format;
  std::string timeout;
  std::string protocol;
  std::string method;
  FileLog log;
  FileIdentity identity;
  FileTransport transport;
  FileOvrane ovrane;
  // Null when the file has no params map; shared with the parameters made
  // from it, so a large map is never copied.
  std::shared_ptr<const FileParams> params;
};

// Reads the YAML text into out. Scalars that are secret references are
// resolved with source "file:<path>" unless a parameter overrides the key;
// the params map is kept unresolved. Syntax, type and cycle errors are
// plain errors holding line and column, never source text.
base::Error DecodeFile(const base::Context& ctx, std::string_view yaml, const Env& env,
                       const secretref::Registry* registry, FileConfig* out);

// Whether a parameter overrides the file key (dotted path). p holds the
// environment and the file's params without resolved values; file_kind is
// the file's transport.kind.
bool FileValueOverridden(std::string_view key, const Params& p, std::string_view file_kind);

}  // namespace kpz::config
