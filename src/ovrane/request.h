// The record that opens a checkout on the session gateway Ovrane, its
// nested records, the two access rules and the rules a request must satisfy
// before it is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kpz::ovrane {

using WallTime = std::chrono::system_clock::time_point;

// What an auditor session may review. "*" in a list leaves that dimension
// unrestricted.
struct AuditScope {
  std::vector<std::string> Users;
  std::vector<std::string> Protocols;
  std::vector<std::string> Targets;
  std::vector<std::string> TargetUsernames;
  std::vector<std::string> TransactionIDs;
  std::vector<std::string> SessionIDs;
  std::vector<std::string> Artifacts;
  bool AllowLiveView = false;
  std::vector<std::string> Controls;

  // True when all seven lists are empty (live view and controls do not count).
  bool Empty() const;
  // Every empty list of the seven becomes {"*"}.
  void FillUnset();

  bool operator==(const AuditScope&) const = default;
};

// True for an absent scope or an empty one.
bool Empty(const std::optional<AuditScope>& scope);

// An endpoint the gateway may follow when an Oracle listener redirects.
struct OracleRedirectTarget {
  std::string Host;
  int64_t Port = 0;
  std::string Protocol;  // "tcp" or "tcps"

  bool operator==(const OracleRedirectTarget&) const = default;
};

// The settings of an RDP session, the same in the options and in the
// request; a request carries them for rdp checkouts only.
struct RDPSettings {
  std::string RDPSecurity;
  bool RDPIgnoreCert = false;
  bool RDPEnableDrive = false;
  bool RDPDisableCopy = false;
  bool RDPDisablePaste = false;
  bool RDPClipboardSaveFiles = false;
  int64_t RDPClipboardMaxFileMB = 0;
  bool RDPEnableWallpaper = false;
  bool RDPEnableTheming = false;
  bool RDPEnableFontSmoothing = false;
  bool RDPEnableFullWindowDrag = false;
  bool RDPEnableDesktopComposition = false;
  bool RDPEnableMenuAnimations = false;
  bool RDPDisableBitmapCaching = false;
  int64_t RDPColorDepth = 0;
  std::string RDPServerLayout;
  std::string RDPTimezone;
  std::string OvranePromptKBLayout;
};

// The JSON object sent to the broker API; see ToJSON for the wire form.
struct CheckoutRequest : RDPSettings {
  std::string TransactionID;
  std::string Protocol;
  std::string Role;
  std::optional<ovrane::AuditScope> AuditScope;
  std::string Username;
  std::string TargetHost;
  int64_t TargetPort = 0;
  std::string TargetUsername;
  int64_t ExpiresAt = 0;  // seconds since the Unix epoch
  std::optional<bool> RecordSession;
  std::optional<bool> NativeEnabled;
  std::optional<bool> BrowserEnabled;
  std::string PrivateKey;
  std::string UserPublicKey;
  std::string TargetPassword;
  std::string TargetDomain;
  std::string TargetDatabase;
  std::string OracleConnectType;
  bool LDAPAuthPassthrough = false;
  std::string NativeAuth;  // "", "ldap" or "ovrane_credentials"
  std::string OvraneAuthPassword;
  std::string TargetSSHHostKey;
  bool TargetTLS = false;
  bool TargetTLSSkipVerify = false;
  std::string TargetCACert;
  std::string KubeAPIServer;
  std::string KubeNamespace;
  std::string KubeContainer;
  std::vector<std::string> KubeCommand;
  bool KubeTTY = false;
  std::string KubeBearerToken;
  std::string KubeClientCert;
  std::string KubeClientKey;
  std::vector<std::string> CaptureHosts;
  std::vector<std::string> CaptureSubdomains;
  std::string NonMatchingPolicy;
  std::vector<std::string> BlockedMethods;
  std::vector<std::string> SanitizeHeadersExtend;
  std::vector<std::string> SanitizeQueryParamsExtend;
  std::vector<std::string> SanitizeBodyFieldsExtend;
  std::optional<bool> RedactResponseBodies;
  std::vector<OracleRedirectTarget> OracleRedirectTargets;
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> BlockedCommands;
  std::vector<std::string> AllowedPatterns;
  std::vector<std::string> BlockedPatterns;
  std::string PasteCapture;
  std::string KeystrokeCapture;
  bool LockBlocksScreen = false;

  // Compact JSON, keys in the wire order; empty optional keys left out,
  // transaction_id, username, target_host, target_port, target_username and
  // expires_at always written. Invalid UTF-8 is replaced by U+FFFD.
  std::string ToJSON() const;

  // Whether the checkout opens the native-client path / the browser path.
  bool NativeAccessAllowed() const;
  bool BrowserAccessAllowed() const;

  // Every rule the gateway applies; all failures joined in rule order.
  base::Error Validate() const;
  // Validate against a given current time (seconds since the Unix epoch).
  base::Error ValidateAt(int64_t now_unix) const;
};

// The input of BuildRequest beside the credential.
struct CheckoutOptions : RDPSettings {
  std::string TransactionID;
  std::string Username;
  WallTime ExpiresAt{};  // the epoch means none
  std::string Role;
  std::optional<ovrane::AuditScope> AuditScope;
  std::optional<bool> RecordSession;
  std::optional<bool> NativeEnabled;
  std::optional<bool> BrowserEnabled;
  bool LDAPAuthPassthrough = false;
  std::string NativeAuth;
  std::string OvraneAuthPassword;
  std::string TargetSSHHostKey;
  std::string UserPublicKey;
  std::vector<OracleRedirectTarget> OracleRedirectTargets;
  std::string TargetDomain;
  std::string TargetDatabase;
  std::string OracleConnectType;
  bool TargetTLS = false;
  bool TargetTLSSkipVerify = false;
  std::string TargetCACert;
  std::string KubePod;
  std::string KubeNamespace;
  std::string KubeContainer;
  std::vector<std::string> KubeCommand;
  bool KubeTTY = false;
  std::vector<std::string> CaptureHosts;
  std::vector<std::string> CaptureSubdomains;
  std::vector<std::string> BlockedMethods;
  std::vector<std::string> SanitizeHeadersExtend;
  std::vector<std::string> SanitizeQueryParamsExtend;
  std::vector<std::string> SanitizeBodyFieldsExtend;
  std::optional<bool> RedactResponseBodies;
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> BlockedCommands;
  std::vector<std::string> AllowedPatterns;
  std::vector<std::string> BlockedPatterns;
  std::string PasteCapture;
  std::string KeystrokeCapture;
  bool LockBlocksScreen = false;
};

// Whole seconds since the Unix epoch.
int64_t UnixSeconds(WallTime t);

// Whole seconds since the Unix epoch, in RFC 3339 form in UTC
// ("2006-01-02T15:04:05Z").
std::string FormatUnixRFC3339(int64_t unix_seconds);

}  // namespace kpz::ovrane
