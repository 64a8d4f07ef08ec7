// The invocation's structured logger: one line per record on its writer, as
// text (level=INFO msg=... k=v) or JSON, no time stamp, registered secrets
// blanked out. A default-constructed Logger is absent and every call on it
// does nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/redactor.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"

namespace kpz::audit {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug"; "warn"/"warning"; "error"; anything else info. Trimmed, any case.
Level ParseLevel(std::string_view text);
// "json" (trimmed, any case) or "text".
std::string ParseFormat(std::string_view text);

// An attribute value of one of the kinds the logger prints.
class Value {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kDuration, kTexts, kError };
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  Value(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  Value(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), b_(b) {}  // NOLINT
  Value(int v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  Value(long v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  Value(long long v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  Value(unsigned v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  Value(unsigned long v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  Value(unsigned long long v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  Value(double v) : kind_(Kind::kFloat), f_(v) {}  // NOLINT
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<base::Duration>(d).count()) {}
  Value(std::vector<std::string> v) : kind_(Kind::kTexts), texts_(std::move(v)) {}  // NOLINT
  Value(const base::Error& e) : kind_(Kind::kError), err_(e) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool bool_value() const { return b_; }
  const std::vector<std::string>& texts() const { return texts_; }
  const base::Error& error() const { return err_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::vector<std::string> texts_;
  base::Error err_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  Logger() = default;  // absent: every call does nothing

  // Records of `level` and above go to writer (not owned; must outlive the
  // logger) as JSON when format is exactly "json", else text. An absent
  // redactor is replaced by a new empty one.
  static Logger New(base::Writer* writer, Level level, std::string_view format,
                    std::shared_ptr<Redactor> redactor);
  // Writes nowhere, at level error, with its own empty redactor.
  static Logger Discard();

  explicit operator bool() const { return static_cast<bool>(s_); }

  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }
  void Log(Level level, std::string_view msg, Attrs attrs) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  void Register(std::initializer_list<std::string_view> values) const;
  void Register(const std::vector<std::string>& values) const;
  // The shared redactor; null for an absent logger.
  std::shared_ptr<Redactor> redactor() const;
  // The writer; a discarding one for an absent logger.
  base::Writer* writer() const;
  // A logger whose records all carry attrs first; same redactor and writer.
  Logger With(Attrs attrs) const;
  bool Enabled(Level level) const;

 private:
  struct State;
  explicit Logger(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

}  // namespace kpz::audit
