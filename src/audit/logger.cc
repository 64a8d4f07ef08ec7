/*
 * Turns a message and typed attributes into one log line with registered secrets replaced, and
 * hands it to a writer. Log drops records below the level, redacts the message, then passes each
 * attribute through Show, which makes a redacted view, and AppendAttr, which encodes that view as
 * text or JSON. A Logger is a handle on shared state that is not changed once built; With copies
 * that state, but redactor and writer stay shared, so a secret registered through one logger is
 * also blanked in those derived from it. A value must be registered before the record holding it
 * is logged.
 */
#include "audit/logger.h"

#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/text.h"

namespace kpz::audit {

Level ParseLevel(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "debug") return Level::kDebug;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  return Level::kInfo;
}

// Yields one of two exact spellings because New compares with ==; " JSON " given to New directly
// would select text.
std::string ParseFormat(std::string_view text) {
  return base::EqualFold(base::TrimSpace(text), "json") ? "json" : "text";
}

struct Logger::State {
  base::Writer* writer = nullptr;
  Level level = Level::kInfo;
  bool json = false;
  std::shared_ptr<Redactor> redactor;
  std::vector<Attr> with;
  // writer points into this object, so With's copy of the state, which copies both, keeps the
  // target alive too.
  std::shared_ptr<base::DiscardWriter> own_writer;  // for Discard()
};

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// JSON float as Go's encoding/json writes it.
std::string JSONFloat(double f) {
  if (!std::isfinite(f)) return "null";
  double a = std::fabs(f);
  char buf[64];
  // Zero is excluded because it would pass the < 1e-6 test and get an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Takes the fewest digits that read back as the same double: 1.5e-7 fails with one digit and
    // stops at two, as 1.5e-07. Seventeen significant digits are enough for every double.
    for (int prec = 1; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*e", prec - 1, f);
      if (std::strtod(buf, nullptr) == f) break;
    }
    // Go writes e-07 as e-07 and e+21 as e+21: same as printf.
    return buf;
  }
  return base::FormatFloat(f);
}

// The hook: redacted, typed view of one attribute value.
struct Shown {
  bool is_text = true;
  std::string text;                // for texts, or preformatted scalars
  bool is_list = false;
  std::vector<std::string> list;
  bool json_raw = false;           // text is a JSON literal (number, bool)
};

Shown Show(const std::string& key, const Value& v, const Redactor& r, bool json) {
  Shown s;
  // Decided by key before the value is looked at, so it covers every kind. json_raw stays false,
  // so JSON gets a quoted string even where the value was a number.
  if (IsSensitiveKey(key)) {
    s.text = "[REDACTED]";
    return s;
  }
  switch (v.kind()) {
    case Value::Kind::kText: s.text = r.Redact(v.text()); break;
    case Value::Kind::kError: s.text = r.Redact(v.error().Text()); break;
    case Value::Kind::kTexts:
      s.is_list = true;
      for (const auto& e : v.texts()) s.list.push_back(r.Redact(e));
      break;
    case Value::Kind::kInt:
      s.text = std::to_string(v.int_value());
      s.json_raw = true;
      break;
    case Value::Kind::kUint:
      s.text = std::to_string(v.uint_value());
      s.json_raw = true;
      break;
    case Value::Kind::kFloat:
      s.text = json ? JSONFloat(v.float_value()) : base::FormatFloat(v.float_value());
      s.json_raw = true;
      break;
    case Value::Kind::kBool:
      s.text = v.bool_value() ? "true" : "false";
      s.json_raw = true;
      break;
    case Value::Kind::kDuration:
      // Text shows Go's duration form; JSON the nanosecond count.
      if (json) {
        // 1234 ms becomes the bare number 1234000000 here and 1.234s in text.
        s.text = std::to_string(v.int_value());
        s.json_raw = true;
      } else {
        s.text = base::FormatDuration(base::Duration(v.int_value()));
      }
      break;
  }
  return s;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // These characters would make key=value pairs ambiguous or break the one-line record; c <= '
      // ' covers the space and the control characters, newline included.
      if (c == '=' || c == '"' || c <= ' ' || c == 0x7f) return true;
      ++i;
      continue;
    }
    int n;
    char32_t r = base::DecodeRune(s.substr(i), &n);
    // A genuine U+FFFD in the input also compares equal to kRuneError and is quoted.
    if (r == base::kRuneError || base::IsSpaceRune(r) || !base::IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

void AppendTextValue(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    *out += base::Quote(s);
  } else {
    out->append(s);
  }
}

// JSON string escaping as Go's log/slog does it: no HTML escaping, invalid
// UTF-8 replaced by U+FFFD, U+2028/U+2029 escaped.
void AppendJSONString(std::string* out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    int n;
    char32_t r = base::DecodeRune(s.substr(i), &n);
    // The length tells a bad byte from a real U+FFFD, which takes three bytes and is copied below.
    // Only one byte is skipped, so each bad byte gets its own replacement.
    if (r == base::kRuneError && n == 1) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028) {
      *out += "\\u2028";
    } else if (r == 0x2029) {
      *out += "\\u2029";
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

void AppendAttr(std::string* out, bool json, const std::string& key, const Shown& s) {
  if (json) {
    out->push_back(',');
    AppendJSONString(out, key);
    out->push_back(':');
    if (s.is_list) {
      out->push_back('[');
      for (size_t i = 0; i < s.list.size(); ++i) {
        if (i) out->push_back(',');
        AppendJSONString(out, s.list[i]);
      }
      out->push_back(']');
    } else if (s.json_raw) {
      *out += s.text;
    } else {
      AppendJSONString(out, s.text);
    }
    return;
  }
  out->push_back(' ');
  AppendTextValue(out, key);
  out->push_back('=');
  // The list is quoted as a whole after joining: a and b give "[a b]" in quotes because of the
  // space, while a alone gives a bare [a].
  if (s.is_list) {
    // fmt's %+v of a []string: [a b c]
    AppendTextValue(out, "[" + base::JoinStrings(s.list, " ") + "]");
  } else {
    AppendTextValue(out, s.text);
  }
}

}  // namespace

Logger Logger::New(base::Writer* writer, Level level, std::string_view format,
                   std::shared_ptr<Redactor> redactor) {
  auto s = std::make_shared<State>();
  s->writer = writer;
  s->level = level;
  s->json = format == "json";
  // Keeps the redactor non-null, which Log and Register rely on when they dereference it.
  s->redactor = redactor ? std::move(redactor) : NewRedactor();
  return Logger(std::move(s));
}

Logger Logger::Discard() {
  auto s = std::make_shared<State>();
  s->own_writer = std::make_shared<base::DiscardWriter>();
  s->writer = s->own_writer.get();
  s->level = Level::kError;
  s->redactor = NewRedactor();
  return Logger(std::move(s));
}

bool Logger::Enabled(Level level) const {
  // Relies on the enum values rising with severity. False for an absent logger, so callers may use
  // s_ once this has passed.
  return s_ && static_cast<int>(level) >= static_cast<int>(s_->level);
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  // Tested before the list is copied, so a dropped record costs no attribute copies.
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<Attr>(attrs.begin(), attrs.end()));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level) || !s_->writer) return;
  const Redactor& r = *s_->redactor;
  std::string m = r.Redact(r.Redact(msg));
  std::string line;
  line.reserve(64 + m.size());
  const bool json = s_->json;
  if (json) {
    line += "{\"level\":";
    AppendJSONString(&line, LevelName(level));
    line += ",\"msg\":";
    AppendJSONString(&line, m);
  } else {
    line += "level=";
    line += LevelName(level);
    line += " msg=";
    AppendTextValue(&line, m);
  }
  auto emit = [&](const Attr& a) {
    // Applies to attributes from With as well, and only to this exact spelling of the key.
    if (a.key == "time") return;  // no time stamp, ever
    AppendAttr(&line, json, a.key, Show(a.key, a.value, r, json));
  };
  // A key present in both lists is written twice, With's value first.
  for (const Attr& a : s_->with) emit(a);
  for (const Attr& a : attrs) emit(a);
  if (json) line += '}';
  line += '\n';
  // One write per record; a failing stderr has nowhere to report to.
  s_->writer->Write(line).IgnoreError();
}

void Logger::Register(std::initializer_list<std::string_view> values) const {
  if (s_) s_->redactor->Register(values);
}

void Logger::Register(const std::vector<std::string>& values) const {
  if (s_) s_->redactor->Register(values);
}

std::shared_ptr<Redactor> Logger::redactor() const { return s_ ? s_->redactor : nullptr; }

base::Writer* Logger::writer() const {
  // One shared instance, so callers get a usable pointer even when the logger is absent or was
  // given a null writer.
  static base::DiscardWriter discard;
  return s_ && s_->writer ? s_->writer : &discard;
}

Logger Logger::With(Attrs attrs) const {
  if (!s_) return Logger();
  // Works on a copy, so the original logger keeps its own attributes and chained calls add up in
  // order. Values are stored unredacted and pass the redactor at each Log, so a secret registered
  // after With is still blanked.
  auto s = std::make_shared<State>(*s_);
  for (const Attr& a : attrs) s->with.push_back(a);
  return Logger(std::move(s));
}

}  // namespace kpz::audit
