/*
 * Implements errors as shared, immutable nodes behind Error handles, where a node reports its own
 * text and direct causes. Walk is the one traversal; Is here and As in the header both search
 * through it. The constructor functions leave out absent errors before building a node, so the
 * cause lists they build hold no null handles.
 */
#include "base/error.h"

namespace kpz::base {

std::string Error::Text() const { return impl_ ? impl_->Text() : std::string(); }

std::vector<Error> Error::Unwrap() const {
  return impl_ ? impl_->Causes() : std::vector<Error>{};
}

bool Error::Walk(const std::function<bool(const Error&)>& visit) const {
  if (!impl_) return false;
  // Visits a node before its causes, so the outermost match wins.
  if (visit(*this)) return true;
  for (const Error& c : impl_->Causes()) {
    if (c.Walk(visit)) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // Walk does not visit null handles, so an absent target is settled here: it matches only an
  // absent error.
  if (!target) return !impl_;
  return Walk([&](const Error& e) { return e.impl_ == target.impl_; });
}

std::string JoinedError::Text() const {
  std::string out;
  bool first = true;
  for (const Error& m : members_) {
    if (!first) out += '\n';
    out += m.Text();
    first = false;
  }
  return out;
}

Error NewError(std::string text) {
  return Error(std::make_shared<PlainError>(std::move(text), std::vector<Error>{}));
}

Error Wrap(std::string_view context, Error cause) {
  if (!cause) return nullptr;
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<PlainError>(std::move(text), std::vector<Error>{cause}));
}

Error WithCause(std::string text, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<PlainError>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> present;
  for (Error& e : errs) {
    if (e) present.push_back(std::move(e));
  }
  if (present.empty()) return nullptr;
  return Error(std::make_shared<JoinedError>(std::move(present)));
}

}  // namespace kpz::base
