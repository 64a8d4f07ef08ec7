// Typed failures that the transports and clients raise, and the rules that
// turn a failed connection into a coded error record that tells the operator
// what to fix. Classifiers test these types first and fall back to text
// markers only for failures that carry no type.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net_error.h"

namespace kpz::transport {

// ---------------------------------------------------------------------------
// Typed failures

// Network and certificate failures are raised below this package (by the
// HTTP client and the TCP dial too); their types live in base.
using base::IsCertVerificationFailure;
using base::NetError;
using base::NetErrorFromErrno;
using base::NetErrorKind;
using base::NetErrorKindForErrno;
using base::NewNetError;
using base::NewNetTimeout;
using base::NewTLSVerifyError;
using base::TLSVerifyError;
using base::TLSVerifyReason;

// The known_hosts database's verdict on a presented host key.
enum class KnownHostsVerdict {
  kNotListed,    // the host is not in the file
  kKeyMismatch,  // the host is listed under another key (or key type)
};
// Text: "knownhosts: key is unknown" / "knownhosts: key mismatch".
class KnownHostsError : public base::ErrorImpl {
 public:
  KnownHostsError(KnownHostsVerdict verdict, std::string host)
      : Verdict(verdict), Host(std::move(host)) {}
  std::string Text() const override;

  KnownHostsVerdict Verdict;
  std::string Host;  // the name looked up (host or [host]:port)
};
base::Error NewKnownHostsError(KnownHostsVerdict verdict, std::string host);

// The SSH server refused every authentication method offered.
// Text: "ssh: unable to authenticate, attempted methods [m1 m2], no supported
// methods remain".
class SSHAuthError : public base::ErrorImpl {
 public:
  explicit SSHAuthError(std::vector<std::string> methods) : Methods(std::move(methods)) {}
  std::string Text() const override;

  std::vector<std::string> Methods;
};
base::Error NewSSHAuthError(std::vector<std::string> methods);

// The database server's own error, as its driver reports it.
enum class DBFamily { kPostgres, kMySQL, kOracle, kMSSQL };
// Text: Message (the driver's text; it must not hold the password).
class DBServerError : public base::ErrorImpl {
 public:
  DBServerError(DBFamily family, std::string sqlstate, int number, std::string message)
      : Family(family),
        SQLState(std::move(sqlstate)),
        Number(number),
        Message(std::move(message)) {}
  std::string Text() const override { return Message; }

  DBFamily Family;
  std::string SQLState;  // PostgreSQL protocol: the five-character SQLSTATE
  int Number;            // MySQL, Oracle (ORA-nnnnn), SQL Server error number
  std::string Message;
};
base::Error NewDBServerError(DBFamily family, std::string sqlstate, int number,
                             std::string message);

// An LDAP result other than success. Text: "LDAP Result Code %d: %s".
class LDAPResultError : public base::ErrorImpl {
 public:
  LDAPResultError(int code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override;

  int Code;
  std::string Message;
};
base::Error NewLDAPResultError(int code, std::string message);

// An HTTP answer with a failure status. Text: "http response error: %d - %s".
class HTTPStatusError : public base::ErrorImpl {
 public:
  HTTPStatusError(int status, std::string detail) : Status(status), Detail(std::move(detail)) {}
  std::string Text() const override;

  int Status;
  std::string Detail;
};
base::Error NewHTTPStatusError(int status, std::string detail);

// A WS-Management fault the WinRM listener answered with. Text: "the WinRM
// listener refused %s: %s" (the step, the fault's message), never holding
// the host or port.
class WSManFaultError : public base::ErrorImpl {
 public:
  WSManFaultError(std::string step, std::string subcode, std::string code, std::string message)
      : Step(std::move(step)),
        Subcode(std::move(subcode)),
        Code(std::move(code)),
        Message(std::move(message)) {}
  std::string Text() const override;
  // The shell itself was refused (at its creation, or with access denied).
  bool ShellRefused() const;

  std::string Step;     // "creating a shell", "starting the command", ...
  std::string Subcode;  // the SOAP subcode's local name, e.g. "TimedOut", "AccessDenied"
  std::string Code;     // the WSManFault code, e.g. "5" (access denied)
  std::string Message;
};
base::Error NewWSManFaultError(std::string step, std::string subcode, std::string code,
                               std::string message);

// The WinRM listener answered 401 without offering the scheme kpz
// authenticates with. Text: "the WinRM listener does not offer %s
// authentication (it offers: %s)".
class WinRMAuthSchemeError : public base::ErrorImpl {
 public:
  WinRMAuthSchemeError(std::string scheme, std::string offered)
      : Scheme(std::move(scheme)), Offered(std::move(offered)) {}
  std::string Text() const override;

  std::string Scheme;   // "Basic" or "NTLM"
  std::string Offered;  // the schemes of WWW-Authenticate, or "none"
};
base::Error NewWinRMAuthSchemeError(std::string scheme, std::string offered);

// ---------------------------------------------------------------------------
// Classifiers. Each takes the failure of a connection attempt (already
// wrapped by its transport, e.g. "connecting to %s: %w") and gives a coded
// record whose cause is that failure, or the failure unchanged when no rule
// matches. An absent failure gives no error.

// KPZ-TGT-0001 for a timeout ("the %s target at %s did not answer in time")
// or an unreachable target ("cannot reach the %s target at %s"); else the
// failure unchanged.
base::Error ClassifyNetwork(const base::Error& failure, std::string_view protocol,
                            std::string_view target);

// address: host ":" port, an IPv6 host in square brackets.
base::Error ClassifySSHDial(std::string_view address, const base::Error& failure);

// engine: trimmed, lower-cased engine name; host without the port.
base::Error ClassifyDatabaseDial(std::string_view engine, std::string_view host,
                                 const base::Error& failure);

base::Error ClassifyDatastoreDial(std::string_view protocol, std::string_view address,
                                  const base::Error& failure);

// host alone, without the port. Only typed failures count (HTTPStatusError,
// WinRMAuthSchemeError, WSManFaultError, network errors): the text of a
// connection failure holds the host and port, and a port such as 14013 must
// not read as a refused login.
base::Error ClassifyWinRMDial(std::string_view host, const base::Error& failure);

// host alone, without the port. LDAP result 49 anywhere in the chain:
// KPZ-AUT-0001; result 50: KPZ-PRV-0008; anything else: ClassifyNetwork with
// the kind "directory".
base::Error ClassifyDirectoryDial(std::string_view host, const base::Error& failure);

// 401: KPZ-AUT-0001; 403: KPZ-PRV-0008 ("kpz's account is not permitted to
// %s", action); any other status: the failure unchanged.
base::Error ClassifyAPIStatus(int status, std::string_view action, const base::Error& failure);

}  // namespace kpz::transport
