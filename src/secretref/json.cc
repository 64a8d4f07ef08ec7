// A small strict JSON scanner that keeps each member's raw text exactly as
// written, so numbers (big integers too) and nested values pass through
// unchanged. Errors never quote the input: it may be a secret.
#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"
#include "secretref/secretref.h"

namespace kpz::secretref {

namespace {

constexpr int kMaxDepth = 1000;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Consume(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++i_;
    return true;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Skips one value, checking its syntax.
  bool Value(int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    switch (Peek()) {
      case '{': {
        ++i_;
        SkipSpace();
        if (Consume('}')) return true;
        while (true) {
          SkipSpace();
          if (!String(nullptr)) return false;
          SkipSpace();
          if (!Consume(':')) return false;
          if (!Value(depth + 1)) return false;
          SkipSpace();
          if (Consume('}')) return true;
          if (!Consume(',')) return false;
        }
      }
      case '[': {
        ++i_;
        SkipSpace();
        if (Consume(']')) return true;
        while (true) {
          if (!Value(depth + 1)) return false;
          SkipSpace();
          if (Consume(']')) return true;
          if (!Consume(',')) return false;
        }
      }
      case '"':
        return String(nullptr);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Number() {
    size_t start = i_;
    Consume('-');
    if (Consume('0')) {
    } else if (base::IsASCIIDigit(Peek()) && !AtEnd()) {
      while (!AtEnd() && base::IsASCIIDigit(Peek())) ++i_;
    } else {
      return false;
    }
    if (Consume('.')) {
      if (AtEnd() || !base::IsASCIIDigit(Peek())) return false;
      while (!AtEnd() && base::IsASCIIDigit(Peek())) ++i_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++i_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++i_;
      if (AtEnd() || !base::IsASCIIDigit(Peek())) return false;
      while (!AtEnd() && base::IsASCIIDigit(Peek())) ++i_;
    }
    return i_ > start;
  }

  // Reads a string; out (when given) receives the decoded text, invalid
  // UTF-8 and lone surrogates replaced by U+FFFD.
  bool String(std::string* out) {
    if (!Consume('"')) return false;
    while (true) {
      if (AtEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (AtEnd()) return false;
        char e = s_[i_++];
        char lit = 0;
        switch (e) {
          case '"':
            lit = '"';
            break;
          case '\\':
            lit = '\\';
            break;
          case '/':
            lit = '/';
            break;
          case 'b':
            lit = '\b';
            break;
          case 'f':
            lit = '\f';
            break;
          case 'n':
            lit = '\n';
            break;
          case 'r':
            lit = '\r';
            break;
          case 't':
            lit = '\t';
            break;
          case 'u': {
            int u = Hex4();
            if (u < 0) return false;
            char32_t r = static_cast<char32_t>(u);
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate must be followed by an escaped low one.
              size_t save = i_;
              if (Word("\\u")) {
                int lo = Hex4();
                if (lo < 0) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                } else {
                  r = base::kRuneError;
                  i_ = save;
                }
              } else {
                r = base::kRuneError;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = base::kRuneError;
            }
            if (out) base::AppendRune(out, r);
            continue;
          }
          default:
            return false;
        }
        if (out) out->push_back(lit);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      int size = 0;
      char32_t r = base::DecodeRune(s_.substr(i_), &size);
      if (out) {
        if (r == base::kRuneError && size == 1) {
          base::AppendRune(out, base::kRuneError);
        } else {
          out->append(s_.substr(i_, size));
        }
      }
      i_ += size;
    }
  }

 private:
  int Hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = base::HexDigitValue(s_[i_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

base::Error NotObject() { return base::NewError("the value is not a JSON object"); }

std::string FieldNames(const JSONFields& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.first);
  return base::JoinStrings(names, ", ");
}

}  // namespace

base::Result<JSONFields> SplitJSONObject(std::string_view text) {
  Scanner sc(text);
  sc.SkipSpace();
  JSONFields fields;
  std::unordered_map<std::string, size_t> index;
  if (sc.Word("null")) {
    sc.SkipSpace();
    if (!sc.AtEnd()) return base::Fail(NotObject());
    return fields;
  }
  if (!sc.Consume('{')) return base::Fail(NotObject());
  sc.SkipSpace();
  if (!sc.Consume('}')) {
    while (true) {
      sc.SkipSpace();
      std::string name;
      if (!sc.String(&name)) return base::Fail(NotObject());
      sc.SkipSpace();
      if (!sc.Consume(':')) return base::Fail(NotObject());
      sc.SkipSpace();
      size_t start = sc.pos();
      if (!sc.Value(1)) return base::Fail(NotObject());
      std::string raw(text.substr(start, sc.pos() - start));
      // An index by name keeps a large object linear; a repeated name
      // keeps its first place and its last value.
      auto [it, fresh] = index.try_emplace(name, fields.size());
      if (!fresh) {
        fields[it->second].second = std::move(raw);
      } else {
        fields.emplace_back(std::move(name), std::move(raw));
      }
      sc.SkipSpace();
      if (sc.Consume('}')) break;
      if (!sc.Consume(',')) return base::Fail(NotObject());
    }
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return base::Fail(NotObject());
  return fields;
}

std::string JSONScalar(std::string_view raw) {
  Scanner sc(raw);
  sc.SkipSpace();
  if (sc.Peek() == '"') {
    std::string out;
    if (sc.String(&out)) {
      sc.SkipSpace();
      if (sc.AtEnd()) return out;
    }
  }
  return std::string(base::TrimSpace(raw));
}

base::Result<std::string> ExtractMaybeJSON(std::string_view value, const Ref& ref,
                                           std::string_view store) {
  if (ref.Key.empty()) return std::string(value);
  auto fields = SplitJSONObject(value);
  if (!fields) {
    return base::Fail(kpzerr::New(
        "KPZ-CFG-0006", kpzerr::kConfig,
        base::Sprintf("the %s secret %s is not a JSON document, but the reference asks for the "
                      "field %q",
                      store, ref.Path, ref.Key),
        "drop ?key= from the reference to use the whole value"));
  }
  return SelectField(*fields, ref, store);
}

base::Result<std::string> SelectField(const JSONFields& fields, const Ref& ref,
                                      std::string_view store) {
  if (!ref.Key.empty()) {
    for (const auto& [name, raw] : fields) {
      if (name == ref.Key) return JSONScalar(raw);
    }
    return base::Fail(
        kpzerr::New("KPZ-TGT-0006", kpzerr::kConfig,
                    base::Sprintf("the %s secret %s has no field %q", store, ref.Path, ref.Key),
                    "available fields: " + FieldNames(fields)));
  }
  if (fields.size() == 1) return JSONScalar(fields.front().second);
  return base::Fail(kpzerr::New(
      "KPZ-CFG-0006", kpzerr::kConfig,
      base::Sprintf("the %s secret %s holds several fields and the reference names none", store,
                    ref.Path),
      "add ?key=<field> to the reference; available fields: " + FieldNames(fields)));
}

}  // namespace kpz::secretref
