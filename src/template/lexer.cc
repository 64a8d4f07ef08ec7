#include "template/lexer.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "template/template.h"

namespace kpz::tmpl::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsNameStart(char c) { return base::IsASCIIAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return base::IsASCIIAlnum(c) || c == '_'; }

int CountLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::string_view LStrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view RStrip(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

int HexDigit(char c) { return base::HexDigitValue(c); }

class Lexer {
 public:
  Lexer(const std::string& name, std::string_view src) : name_(name), src_(src) {}

  base::Result<std::vector<Token>> Run() {
    while (pos_ < src_.size()) {
      size_t p = src_.find('{', pos_);
      while (p != std::string_view::npos && p + 1 < src_.size() && src_[p + 1] != '{' && src_[p + 1] != '%' &&
             src_[p + 1] != '#') {
        p = src_.find('{', p + 1);
      }
      if (p != std::string_view::npos && p + 1 >= src_.size()) p = std::string_view::npos;
      if (p == std::string_view::npos) {
        EmitText(src_.substr(pos_), false);
        pos_ = src_.size();
        break;
      }
      char kind = src_[p + 1];
      bool strip_before = p + 2 < src_.size() && src_[p + 2] == '-';
      if (kind == '%') {
        size_t raw_end = 0;
        bool raw_lstrip = false;
        if (MatchRawOpen(p, &raw_end, &raw_lstrip)) {
          EmitText(src_.substr(pos_, p - pos_), strip_before);
          if (auto err = LexRaw(p, raw_end, raw_lstrip)) return base::Fail(err);
          continue;
        }
      }
      EmitText(src_.substr(pos_, p - pos_), strip_before);
      pos_ = p + 2;
      if (pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
      if (kind == '#') {
        if (auto err = LexComment()) return base::Fail(err);
        continue;
      }
      if (auto err = LexTag(kind == '{')) return base::Fail(err);
    }
    Token eof;
    eof.kind = Tok::kEof;
    eof.line = line_;
    tokens_.push_back(eof);
    return std::move(tokens_);
  }

 private:
  base::Error Fail(int line, std::string msg) {
    return base::Error(std::make_shared<TemplateError>(name_, line, std::move(msg)));
  }

  // Emits text (after whitespace control) and advances the line counter by
  // the raw text's line feeds.
  void EmitText(std::string_view raw, bool strip_right) {
    std::string_view t = raw;
    if (lstrip_next_) t = LStrip(t);
    lstrip_next_ = false;
    if (strip_right) t = RStrip(t);
    int start_line = line_ + CountLines(raw.substr(0, static_cast<size_t>(t.data() - raw.data())));
    if (!t.empty()) {
      Token tok;
      tok.kind = Tok::kText;
      tok.text = std::string(t);
      tok.line = start_line;
      tokens_.push_back(std::move(tok));
    }
    line_ += CountLines(raw);
  }

  // Matches {%[-+]? raw [-]?%} at p.
  bool MatchRawOpen(size_t p, size_t* end, bool* lstrip) {
    size_t i = p + 2;
    if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) ++i;
    while (i < src_.size() && IsSpace(src_[i])) ++i;
    if (src_.substr(i, 3) != "raw") return false;
    i += 3;
    if (i < src_.size() && IsNameChar(src_[i])) return false;
    while (i < src_.size() && IsSpace(src_[i])) ++i;
    *lstrip = false;
    if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) {
      *lstrip = src_[i] == '-';
      ++i;
    }
    if (src_.substr(i, 2) != "%}") return false;
    *end = i + 2;
    return true;
  }

  base::Error LexRaw(size_t open, size_t content_start, bool lstrip_content) {
    int open_line = line_;
    size_t search = content_start;
    while (true) {
      size_t p = src_.find("{%", search);
      if (p == std::string_view::npos) return Fail(open_line, "missing end of raw directive");
      size_t i = p + 2;
      bool rstrip_content = false;
      if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) {
        rstrip_content = src_[i] == '-';
        ++i;
      }
      while (i < src_.size() && IsSpace(src_[i])) ++i;
      if (src_.substr(i, 6) == "endraw" && !(i + 6 < src_.size() && IsNameChar(src_[i + 6]))) {
        i += 6;
        while (i < src_.size() && IsSpace(src_[i])) ++i;
        bool strip_after = false;
        if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) {
          strip_after = src_[i] == '-';
          ++i;
        }
        if (src_.substr(i, 2) == "%}") {
          line_ += CountLines(src_.substr(open, content_start - open));
          lstrip_next_ = lstrip_content;
          EmitText(src_.substr(content_start, p - content_start), rstrip_content);
          line_ += CountLines(src_.substr(p, i + 2 - p));
          pos_ = i + 2;
          lstrip_next_ = strip_after;
          return nullptr;
        }
      }
      search = p + 2;
    }
  }

  base::Error LexComment() {
    int start = line_;
    size_t e = src_.find("#}", pos_);
    if (e == std::string_view::npos) return Fail(start, "missing end of comment tag");
    lstrip_next_ = e > pos_ && src_[e - 1] == '-';
    line_ += CountLines(src_.substr(pos_, e - pos_));
    pos_ = e + 2;
    return nullptr;
  }

  void Push(Tok kind, std::string text, int line) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.line = line;
    tokens_.push_back(std::move(t));
  }

  base::Error LexTag(bool is_var) {
    int tag_line = line_;
    Push(is_var ? Tok::kVarBegin : Tok::kBlockBegin, is_var ? "{{" : "{%", tag_line);
    const char close = is_var ? '}' : '%';
    int balance = 0;
    while (true) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) {
        return Fail(tag_line, is_var ? "unexpected end of template, expected end of print statement"
                                     : "unexpected end of template, expected end of block statement");
      }
      std::string_view rest = src_.substr(pos_);
      if (balance == 0) {
        size_t skip = 0;
        bool strip = false;
        if ((rest[0] == '-' || rest[0] == '+') && rest.size() >= 3 && rest[1] == close && rest[2] == '}') {
          skip = 3;
          strip = rest[0] == '-';
        } else if (rest.size() >= 2 && rest[0] == close && rest[1] == '}') {
          skip = 2;
        }
        if (skip) {
          Push(is_var ? Tok::kVarEnd : Tok::kBlockEnd, is_var ? "}}" : "%}", line_);
          pos_ += skip;
          lstrip_next_ = strip;
          return nullptr;
        }
      }
      char c = rest[0];
      if (IsNameStart(c)) {
        size_t n = 1;
        while (n < rest.size() && IsNameChar(rest[n])) ++n;
        Push(Tok::kName, std::string(rest.substr(0, n)), line_);
        pos_ += n;
        continue;
      }
      if (base::IsASCIIDigit(c)) {
        if (auto err = LexNumber()) return err;
        continue;
      }
      if (c == '\'' || c == '"') {
        if (auto err = LexString()) return err;
        continue;
      }
      static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
      bool matched = false;
      for (auto op : kTwo) {
        if (rest.substr(0, 2) == op) {
          Push(Tok::kOp, std::string(op), line_);
          pos_ += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (std::string_view("+-*/%~<>=()[]{},.:|;").find(c) != std::string_view::npos) {
        if (c == '(' || c == '[' || c == '{') ++balance;
        if ((c == ')' || c == ']' || c == '}') && balance > 0) --balance;
        Push(Tok::kOp, std::string(1, c), line_);
        ++pos_;
        continue;
      }
      int size = 0;
      char32_t r = base::DecodeRune(rest, &size);
      std::string ch;
      base::AppendRune(&ch, r);
      return Fail(line_, base::Sprintf("unexpected char %s", base::Quote(ch)));
    }
  }

  // 0x, 0o and 0b literals; underscores may separate digits.
  base::Error LexPrefixedInt(int base) {
    std::string_view rest = src_.substr(pos_);
    size_t n = 2;
    std::string digits;
    while (n < rest.size()) {
      char c = rest[n];
      if (c == '_' && n + 1 < rest.size() && base::HexDigitValue(rest[n + 1]) >= 0 &&
          base::HexDigitValue(rest[n + 1]) < base) {
        ++n;
        continue;
      }
      int d = base::HexDigitValue(c);
      if (d < 0 || d >= base) break;
      digits.push_back(c);
      ++n;
    }
    if (digits.empty()) return Fail(line_, base::Sprintf("invalid number %s", base::Quote(rest.substr(0, 2))));
    Token t;
    t.line = line_;
    t.text = std::string(rest.substr(0, n));
    t.kind = Tok::kInt;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value, base);
    if (res.ec != std::errc()) return Fail(line_, base::Sprintf("integer literal %s is out of range", t.text));
    tokens_.push_back(std::move(t));
    pos_ += n;
    return nullptr;
  }

  base::Error LexNumber() {
    std::string_view rest = src_.substr(pos_);
    if (rest.size() > 2 && rest[0] == '0') {
      char p = base::ToLowerASCII(rest[1]);
      if (p == 'x') return LexPrefixedInt(16);
      if (p == 'o') return LexPrefixedInt(8);
      if (p == 'b') return LexPrefixedInt(2);
    }
    size_t n = 0;
    std::string digits;
    bool is_float = false;
    auto take_digits = [&]() {
      while (n < rest.size() && (base::IsASCIIDigit(rest[n]) || (rest[n] == '_' && n + 1 < rest.size() &&
                                                                   base::IsASCIIDigit(rest[n + 1])))) {
        if (rest[n] != '_') digits.push_back(rest[n]);
        ++n;
      }
    };
    take_digits();
    if (n + 1 < rest.size() && rest[n] == '.' && base::IsASCIIDigit(rest[n + 1])) {
      is_float = true;
      digits.push_back('.');
      ++n;
      take_digits();
    }
    if (n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
      size_t m = n + 1;
      if (m < rest.size() && (rest[m] == '+' || rest[m] == '-')) ++m;
      if (m < rest.size() && base::IsASCIIDigit(rest[m])) {
        is_float = true;
        digits.push_back('e');
        digits.append(rest.substr(n + 1, m - n - 1));
        n = m;
        take_digits();
      }
    }
    Token t;
    t.line = line_;
    t.text = std::string(rest.substr(0, n));
    if (is_float) {
      t.kind = Tok::kFloat;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), t.float_value);
      if (res.ec == std::errc::result_out_of_range) {
        t.float_value = std::strtod(digits.c_str(), nullptr);
      } else if (res.ec != std::errc()) {
        return Fail(line_, base::Sprintf("invalid number %s", base::Quote(t.text)));
      }
    } else {
      t.kind = Tok::kInt;
      if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos) {
        return Fail(line_, base::Sprintf("leading zeros in decimal integer literals are not permitted: %s", t.text));
      }
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
      if (res.ec != std::errc()) {
        return Fail(line_, base::Sprintf("integer literal %s is out of range", t.text));
      }
    }
    tokens_.push_back(std::move(t));
    pos_ += n;
    return nullptr;
  }

  base::Error LexString() {
    int start = line_;
    char q = src_[pos_];
    size_t i = pos_ + 1;
    std::string out;
    while (true) {
      if (i >= src_.size()) return Fail(start, "unterminated string");
      char c = src_[i];
      if (c == q) {
        ++i;
        break;
      }
      if (c == '\n') ++line_;
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) return Fail(start, "unterminated string");
      char e = src_[i + 1];
      i += 2;
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '\n': ++line_; break;  // line continuation
        case 'x':
        case 'u':
        case 'U': {
          int len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int k = 0; k < len; ++k) {
            int h = i < src_.size() ? HexDigit(src_[i]) : -1;
            if (h < 0) return Fail(line_, std::string("invalid \\") + e + " escape in string");
            cp = cp * 16 + static_cast<uint32_t>(h);
            ++i;
          }
          if (cp > 0x10FFFF) return Fail(line_, "invalid unicode escape in string");
          base::AppendRune(&out, static_cast<char32_t>(cp));
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t cp = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7'; ++k, ++i) {
              cp = cp * 8 + static_cast<uint32_t>(src_[i] - '0');
            }
            base::AppendRune(&out, static_cast<char32_t>(cp));
          } else {
            out.push_back('\\');
            out.push_back(e);
          }
      }
    }
    Push(Tok::kString, std::move(out), start);
    pos_ = i;
    return nullptr;
  }

  const std::string& name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool lstrip_next_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

base::Result<std::vector<Token>> Tokenize(const std::string& name, std::string_view source) {
  if (source.find('\r') == std::string_view::npos) return Lexer(name, source).Run();
  // Line endings "\r\n" and "\r" become "\n", as Jinja2 writes them by default.
  std::string normal;
  normal.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\r') {
      normal.push_back(source[i]);
      continue;
    }
    normal.push_back('\n');
    if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
  }
  return Lexer(name, normal).Run();
}

}  // namespace kpz::tmpl::internal
