// Error values: a plain error with text and optional causes, wrapping that
// keeps the chain, joined errors, and searches through a chain.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kpz::base {

class ErrorImpl;

// A possibly-absent error. Absent means success. Copies share the same
// underlying value, so identity searches (Is) find the very error raised.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: allows `return nullptr;` for success.
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for no error.
  std::string Text() const;
  // Direct causes: one for a wrap, the members for a join, none otherwise.
  std::vector<Error> Unwrap() const;

  const ErrorImpl* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& shared() const { return impl_; }

  // True when the chain (depth first, joins member by member) holds target
  // itself (identity).
  bool Is(const Error& target) const;

  // The first error in the chain of dynamic type T, or null.
  template <class T>
  std::shared_ptr<const T> As() const {
    std::shared_ptr<const T> found;
    Walk([&](const Error& e) {
      if (auto p = std::dynamic_pointer_cast<const T>(e.impl_)) {
        found = std::move(p);
        return true;
      }
      return false;
    });
    return found;
  }

  // Visits the chain in search order until the visitor returns true.
  // Returns whether it stopped early.
  bool Walk(const std::function<bool(const Error&)>& visit) const;

  // Discards the error deliberately.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Base of every concrete error type.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  virtual std::vector<Error> Causes() const { return {}; }
};

// A plain error: fixed text plus zero or more causes kept for searches (the
// text already holds whatever of the causes it should show).
class PlainError : public ErrorImpl {
 public:
  PlainError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Several independent errors; text is the members' texts joined by "\n".
class JoinedError : public ErrorImpl {
 public:
  explicit JoinedError(std::vector<Error> members) : members_(std::move(members)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return members_; }
  const std::vector<Error>& members() const { return members_; }

 private:
  std::vector<Error> members_;
};

// A new plain error with the given text and no cause.
Error NewError(std::string text);
// text + ": " + cause's text, keeping cause in the chain. Absent cause: none.
Error Wrap(std::string_view context, Error cause);
// A plain error with exactly this text whose chain holds cause.
Error WithCause(std::string text, Error cause);
// Joins the present errors; none present gives no error; one present is
// still a join (its text is that member's text).
Error Join(std::vector<Error> errs);

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kpz::base
