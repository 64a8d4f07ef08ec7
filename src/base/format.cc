/*
 * Renders Go-style format strings over arguments already converted to FmtArg. FormatArgs copies
 * literal text, reads flags and width, appends the value and then pads it in place; ValueText
 * chooses the text by the argument's kind, not by the verb. Quote serves %q and relies on
 * base/text.h for decoding and printability, while QuoteRune calls back into Sprintf for its
 * numeric escapes.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/duration.h"
#include "base/text.h"

namespace kpz::base {
namespace {

std::string ValueText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::kText: return a.text;
    case FmtArg::Kind::kInt: return std::to_string(a.i);
    case FmtArg::Kind::kUint: return std::to_string(a.u);
    case FmtArg::Kind::kDouble: return FormatFloat(a.d);
    case FmtArg::Kind::kBool: return a.b ? "true" : "false";
    case FmtArg::Kind::kError: return a.err ? a.err.Text() : "<nil>";
    case FmtArg::Kind::kDuration: return FormatDuration(std::chrono::nanoseconds(a.i));
  }
  return {};
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' as the last character is copied as it is, which also keeps fmt[i + 1] in range below.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    if (fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags '0' (pad numbers with zeros) and '-' (pad on the right), then a
    // width, as Go's fmt reads them.
    bool zero = false, left = false;
    size_t width = 0;
    // A zero counts as a flag only before the first other digit: "%08x" sets zero and width 8,
    // while in "%10d" the 1 ends this loop and the 0 belongs to the width.
    while (i + 1 < fmt.size() && (fmt[i + 1] == '0' || fmt[i + 1] == '-')) {
      (fmt[++i] == '0' ? zero : left) = true;
    }
    while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
      width = width * 10 + static_cast<size_t>(fmt[++i] - '0');
    }
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      continue;
    }
    char verb = fmt[++i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    // Marks where this value begins in out, so the padding step can measure it and insert in front
    // of it.
    size_t start = out.size();
    switch (verb) {
      case 'q': out += Quote(ValueText(a)); break;
      case 'x': {
        if (a.kind == FmtArg::Kind::kInt || a.kind == FmtArg::Kind::kUint) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx",
                        static_cast<unsigned long long>(a.kind == FmtArg::Kind::kInt ? a.i : a.u));
          out += buf;
        } else {
          static const char* kHex = "0123456789abcdef";
          // The unsigned type keeps ch >> 4 within 0 to 15 for bytes above 0x7f. Text "ab" gives
          // "6162".
          for (unsigned char ch : ValueText(a)) {
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
          }
        }
        break;
      }
      case 'o': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llo",
                      static_cast<unsigned long long>(a.kind == FmtArg::Kind::kInt ? a.i : a.u));
        out += buf;
        break;
      }
      case 'w':
        // Records the cause only when the caller passed a list, as Errorf does; under Sprintf %w
        // just prints.
        if (wrapped && a.kind == FmtArg::Kind::kError && a.err) wrapped->push_back(a.err);
        out += ValueText(a);
        break;
      default: out += ValueText(a); break;  // %s %v %d
    }
    size_t n = out.size() - start;
    if (n < width) {
      size_t pad = width - n;
      // Tested before zero, so '-' overrides '0': zeros added on the right would change the
      // number.
      if (left) {
        out.append(pad, ' ');
      } else if (zero && (verb == 'd' || verb == 'x' || verb == 'o')) {
        // For "%03d" with -7 the text is 2 bytes and pad is 1; moving start past the sign gives
        // "-07" instead of "0-7".
        if (out.size() > start && out[start] == '-') ++start;  // zeros after the sign
        out.insert(start, pad, '0');
      } else {
        out.insert(start, pad, ' ');
      }
    }
  }
  return out;
}

std::string FormatFloat(double d) {
  // NaN must leave here, since it equals nothing, itself included, and the loop below could not
  // match it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // 2.5 fails at one digit, where the text does not read back as 2.5, and stops at two. Seventeen
  // significant digits are enough to bring back a double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int size = 0;
    char32_t r = DecodeRune(s.substr(i), &size);
    // A properly encoded kRuneError reports its full size and a failed decode reports 1, so size
    // tells them apart. Only the bad byte is escaped, and decoding resumes at the next one.
    if (r == kRuneError && size <= 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(s.substr(i, size));
    } else {
      char buf[16];
      if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      out += buf;
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string body;
  // Tested before IsPrintRune, because both characters are printable and would otherwise go out
  // bare. A double quote needs no escape here, unlike in Quote.
  if (r == '\'' || r == '\\') {
    body = std::string("\\") + static_cast<char>(r);
  } else if (IsPrintRune(r)) {
    AppendRune(&body, r);
  } else {
    switch (r) {
      case '\a': body = "\\a"; break;
      case '\b': body = "\\b"; break;
      case '\f': body = "\\f"; break;
      case '\n': body = "\\n"; break;
      case '\r': body = "\\r"; break;
      case '\t': body = "\\t"; break;
      case '\v': body = "\\v"; break;
      default:
        if (r < 0x80) {
          body = Sprintf("\\x%02x", static_cast<int>(r));
        } else if (r < 0x10000) {
          body = Sprintf("\\u%04x", static_cast<int>(r));
        } else {
          body = Sprintf("\\U%08x", static_cast<int>(r));
        }
    }
  }
  return "'" + body + "'";
}

}  // namespace kpz::base
