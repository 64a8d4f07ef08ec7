// The records a provisioner hands back: the credential the user is to use,
// which field of it the raw payload prints, and what was created.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kpz::provision {

// Names a credential field for the raw payload; empty means none.
using Field = std::string;
inline constexpr std::string_view kFieldNone = "";
inline constexpr std::string_view kFieldPassword = "password";
inline constexpr std::string_view kFieldPrivateKey = "private_key";
inline constexpr std::string_view kFieldClientCert = "client_cert";
inline constexpr std::string_view kFieldBearerToken = "bearer_token";

// One object a provisioner created or that its grant covers, for the record.
struct Artifact {
  std::string Kind;
  std::string ID;
  std::string Path;
};

using Time = std::chrono::system_clock::time_point;

// What Provision returns. Owned by the caller afterwards.
struct Credential {
  std::string Protocol;
  std::string Method;
  std::string Username;

  std::string Password;
  std::string PrivateKey;
  std::string PublicKey;
  std::string BearerToken;
  std::string ClientCert;
  std::string ClientKey;

  // The one field the raw payload prints.
  Field Primary;
  // The gateway role a session-only method asks for.
  std::string Role;

  std::string TargetHost;
  int TargetPort = 0;
  std::string TargetDatabase;
  std::string TargetDomain;
  std::string APIServer;
  std::string Namespace;

  // Absent means no expiry.
  std::optional<Time> ExpiresAt;

  // Lines for the user; the standard payload appends ConnectionHint after them.
  std::vector<std::string> Notes;
  std::vector<std::string> ConnectionHint;
  // Never written to any payload.
  std::vector<Artifact> Artifacts;

  // The non-empty values of Password, PrivateKey, BearerToken and ClientKey,
  // in that order, for the redactor.
  std::vector<std::string> Secrets() const;
};

// Secrets of a possibly absent credential (none for null).
std::vector<std::string> Secrets(const Credential* c);

}  // namespace kpz::provision
