// Go-style formatting for the system's messages: %s %v %d %q %w %x %o %%.
// Messages are specified with these verbs, so keeping them makes texts exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kpz::base {

// One formatting argument, converted eagerly.
struct FmtArg {
  enum class Kind { kText, kInt, kUint, kDouble, kBool, kError, kDuration };
  Kind kind = Kind::kText;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Error err;

  FmtArg(std::string_view s) : kind(Kind::kText), text(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind(Kind::kText), text(s) {}  // NOLINT
  FmtArg(const char* s) : kind(Kind::kText), text(s ? s : "") {}  // NOLINT
  FmtArg(bool v) : kind(Kind::kBool), b(v) {}  // NOLINT
  FmtArg(double v) : kind(Kind::kDouble), d(v) {}  // NOLINT
  FmtArg(const Error& e) : kind(Kind::kError), err(e) {}  // NOLINT
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> v)  // NOLINT
      : kind(Kind::kDuration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind(Kind::kInt), i(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind(Kind::kUint), u(v) {}  // NOLINT
};

// Formats with Go verbs (%s %v %d %q %x %o %w), each with the flags 0 and -
// and a width. %w formats an error's text. Missing arguments print
// "%!v(MISSING)" as Go does; extra ones are ignored.
std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args,
                       std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// An error with the formatted text; every %w argument stays in its chain.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::vector<Error> wrapped;
  std::string text = FormatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...}, &wrapped);
  return Error(std::make_shared<PlainError>(std::move(text), std::move(wrapped)));
}

// A float64 as Go's %v prints it: the shortest text that reads back to the
// same value ("%g" style), "NaN", "+Inf", "-Inf".
std::string FormatFloat(double d);

// Go's strconv.Quote: double quotes, backslash escapes, \xNN for invalid
// UTF-8, \u/\U for non-printable runes.
std::string Quote(std::string_view s);

// Go's strconv.QuoteRune (%q of a rune): single quotes, backslash escapes,
// \xNN, \uNNNN or \UNNNNNNNN for non-printable runes.
std::string QuoteRune(char32_t r);

}  // namespace kpz::base
