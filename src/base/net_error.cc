/*
 * Builds typed errors for socket and certificate failures. The NetError helpers all go through
 * NewNetError, which keeps the cause, so a search can find the NetError and, after a failed system
 * call, the ErrnoError beneath it.
 */
#include "base/net_error.h"

#include <cerrno>
#include <memory>

#include "base/io.h"

namespace kpz::base {

std::string NetError::Text() const {
  std::string s = Op;
  if (!Address.empty()) {
    s += ' ';
    s += Address;
  }
  s += ": ";
  // A missing cause still gives a full sentence: "lookup" on "h" reads "lookup h: network error".
  s += Err ? Err.Text() : std::string("network error");
  return s;
}

std::vector<Error> NetError::Causes() const {
  if (!Err) return {};
  return {Err};
}

Error NewNetError(std::string op, std::string address, NetErrorKind kind, Error err) {
  return Error(
      std::make_shared<NetError>(std::move(op), std::move(address), kind, std::move(err)));
}

NetErrorKind NetErrorKindForErrno(int err) {
  // No errno maps to kNoSuchHost, so code that means it must pass that kind to NewNetError.
  switch (err) {
    case ETIMEDOUT:
      return NetErrorKind::kTimeout;
    case ECONNREFUSED:
      return NetErrorKind::kRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return NetErrorKind::kUnreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return NetErrorKind::kReset;
    default:
      return NetErrorKind::kOther;
  }
}

Error NetErrorFromErrno(std::string op, std::string address, int err) {
  return NewNetError(std::move(op), std::move(address), NetErrorKindForErrno(err),
                     Error(std::make_shared<ErrnoError>(err)));
}

Error NewNetTimeout(std::string op, std::string address) {
  return NewNetError(std::move(op), std::move(address), NetErrorKind::kTimeout,
                     NewError("i/o timeout"));
}

std::string TLSVerifyError::Text() const { return "tls: failed to verify certificate: " + Detail; }

Error NewTLSVerifyError(TLSVerifyReason reason, std::string detail) {
  return Error(std::make_shared<TLSVerifyError>(reason, std::move(detail)));
}

bool IsCertVerificationFailure(const Error& err) {
  // As searches through wraps and joins, so context added on the way up does not hide the failure.
  return err.As<TLSVerifyError>() != nullptr;
}

}  // namespace kpz::base
