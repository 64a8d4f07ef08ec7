// Typed network and certificate-verification failures, raised by every
// client that speaks over a socket (TCP dial, HTTP, TLS), so that the
// classifiers above can code them without reading text that may hold the
// target's host or port.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kpz::base {

enum class NetErrorKind {
  kOther,        // some other socket failure
  kTimeout,      // connect or I/O timeout
  kRefused,      // connection refused
  kNoSuchHost,   // the name does not resolve
  kUnreachable,  // no route to the host or network
  kReset,        // connection reset or closed by the peer
};

// A failed network operation (dial, read or write on a socket).
// Text: Op " " Address ": " cause, e.g. "dial tcp 10.0.0.1:22: connection
// refused" (Address omitted when empty).
class NetError : public ErrorImpl {
 public:
  NetError(std::string op, std::string address, NetErrorKind kind, Error err)
      : Op(std::move(op)), Address(std::move(address)), Kind(kind), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override;
  bool Timeout() const { return Kind == NetErrorKind::kTimeout; }

  std::string Op;  // "dial tcp", "read tcp", "write tcp", "lookup"
  std::string Address;
  NetErrorKind Kind;
  Error Err;
};
Error NewNetError(std::string op, std::string address, NetErrorKind kind, Error err);
// A NetError for a failed system call: kind from errno (ETIMEDOUT timeout,
// ECONNREFUSED refused, EHOSTUNREACH/ENETUNREACH unreachable,
// ECONNRESET/EPIPE reset), cause an ErrnoError.
Error NetErrorFromErrno(std::string op, std::string address, int err);
// A NetError of kind timeout whose cause reads "i/o timeout".
Error NewNetTimeout(std::string op, std::string address);
NetErrorKind NetErrorKindForErrno(int err);

// The server's certificate could not be verified.
enum class TLSVerifyReason { kUnknownAuthority, kHostnameMismatch, kInvalid };
// Text: "tls: failed to verify certificate: " Detail.
class TLSVerifyError : public ErrorImpl {
 public:
  TLSVerifyError(TLSVerifyReason reason, std::string detail)
      : Reason(reason), Detail(std::move(detail)) {}
  std::string Text() const override;

  TLSVerifyReason Reason;
  std::string Detail;
};
Error NewTLSVerifyError(TLSVerifyReason reason, std::string detail);
// True when the chain holds a TLSVerifyError.
bool IsCertVerificationFailure(const Error& err);

}  // namespace kpz::base
