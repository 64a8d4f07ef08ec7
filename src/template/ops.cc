#include "template/ops.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace kpz::tmpl::internal {

namespace {
thread_local SizeBudget* g_budget = nullptr;
}  // namespace

void RuneRange::Iterator::Load() {
  if (at_ >= s_.size()) {
    size_ = 0;
    return;
  }
  r_ = base::DecodeRune(s_.substr(at_), &size_);
  if (size_ <= 0) size_ = 1;
}

size_t RuneOffset(std::string_view s, int64_t cp) {
  size_t off = 0;
  for (int64_t i = 0; i < cp && off < s.size(); ++i) {
    int size = 0;
    base::DecodeRune(s.substr(off), &size);
    off += static_cast<size_t>(size > 0 ? size : 1);
  }
  return off;
}

BudgetScope::BudgetScope(SizeBudget* b) : saved_(g_budget) { g_budget = b; }
BudgetScope::~BudgetScope() { g_budget = saved_; }

base::Error CheckSize(uint64_t n) {
  static const SizeBudget kDefault;
  const SizeBudget& b = g_budget ? *g_budget : kDefault;
  if (n > b.max_each) return base::Errorf("result is too large (%d bytes, over the limit of %d)", n, b.max_each);
  if (g_budget) {
    if (n > b.max_total - std::min(b.max_total, b.used)) {
      return base::Errorf("the rendering built more than %d bytes", b.max_total);
    }
    g_budget->used += n;
  }
  return nullptr;
}

base::Error CheckSize(uint64_t n, uint64_t size) {
  if (size != 0 && n > UINT64_MAX / size) return base::NewError("result is too large");
  return CheckSize(n * size);
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      out.push_back(cur);
      cur.clear();
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      cur.push_back(s[i]);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool IsNumeric(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }

std::string Q(const std::string& t) { return "'" + t + "'"; }

std::optional<std::string> OptStrArg(const ArgBinder& b, size_t i) {
  const Value* v = b.Get(i);
  if (!v || v->is_none() || v->is_undefined()) return std::nullopt;
  return v->Str();
}

int64_t IntArg(const ArgBinder& b, size_t i, int64_t dflt) {
  const Value* v = b.Get(i);
  if (!v || v->is_none()) return dflt;
  auto n = ToInt(*v);
  return n ? *n : dflt;
}

namespace {

using base::Errorf;
using base::Fail;
using base::NewError;
using base::Result;

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x137 && r != 0x130) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0x139 && r <= 0x148) return (r % 2 == 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r % 2 == 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (r == 0x131) return 'I';
  if (r >= 0x101 && r <= 0x137) return (r % 2 == 1) ? r - 1 : r;
  if (r >= 0x13A && r <= 0x148) return (r % 2 == 0) ? r - 1 : r;
  if (r >= 0x14B && r <= 0x177) return (r % 2 == 1) ? r - 1 : r;
  if (r >= 0x17A && r <= 0x17E) return (r % 2 == 0) ? r - 1 : r;
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x3B1 && r <= 0x3CB) return r - 0x20;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

bool IsCased(char32_t r) { return LowerRune(r) != r || UpperRune(r) != r || r == 0xDF; }
bool IsLowerRune(char32_t r) { return UpperRune(r) != r || r == 0xDF; }
bool IsUpperRune(char32_t r) { return LowerRune(r) != r; }

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    int size = 0;
    char32_t r = base::DecodeRune(s, &size);
    if (r == base::kRuneError && size == 1) {
      out.push_back(s[0]);
    } else {
      base::AppendRune(&out, f(r));
    }
    s.remove_prefix(static_cast<size_t>(size));
  }
  return out;
}

std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    int size = 0;
    out.push_back(base::DecodeRune(s, &size));
    s.remove_prefix(static_cast<size_t>(size));
  }
  return out;
}

int64_t IntOf(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

base::Error TypeMismatch(std::string_view op, const Value& a, const Value& b) {
  return Errorf("unsupported operand type(s) for %s: %s and %s", op, Q(a.TypeName()), Q(b.TypeName()));
}

base::Error Overflow() { return NewError("integer overflow"); }

Result<Value> Repeat(const Value& seq, int64_t n, size_t max_bytes) {
  if (n < 0) n = 0;
  if (seq.is_string()) {
    const std::string& s = seq.as_string();
    if (!s.empty() && static_cast<uint64_t>(n) > max_bytes / s.size()) return Fail(NewError("result is too large"));
    if (auto err = CheckSize(static_cast<uint64_t>(n), s.size())) return Fail(err);
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    if (s.size() == 1) return Value(std::string(static_cast<size_t>(n), s[0]));
    // Doubling: log(n) appends instead of n.
    size_t want = s.size() * static_cast<size_t>(n);
    out = s;
    while (!out.empty() && out.size() * 2 <= want) out += out;
    if (n > 0) out.append(out.data(), want - out.size());
    if (n == 0) out.clear();
    return Value(std::move(out));
  }
  const List& l = seq.as_list();
  if (!l.empty() && static_cast<uint64_t>(n) > max_bytes / (l.size() * 16)) {
    return Fail(NewError("result is too large"));
  }
  if (auto err = CheckSize(static_cast<uint64_t>(n) * l.size(), 16)) return Fail(err);
  List out;
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), l.begin(), l.end());
  return seq.is_tuple() ? Value::Tuple(std::move(out)) : Value(std::move(out));
}

Result<int64_t> IPow(int64_t base, int64_t exp) {
  int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return Fail(Overflow());
    }
    exp >>= 1;
    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return Fail(Overflow());
  }
  return result;
}

Value BoundMethod(const std::string& name, Function f) { return Value::Callable(name, std::move(f)); }

bool IsStrMethod(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "lower", "upper", "title", "capitalize", "casefold", "strip", "lstrip", "rstrip", "split", "rsplit",
      "splitlines", "replace", "startswith", "endswith", "join", "find", "rfind", "count", "isdigit",
      "isalpha", "isalnum", "islower", "isupper", "isspace", "zfill", "center", "ljust", "rjust", "format",
      "removeprefix", "removesuffix", "swapcase", "index", "rindex", "partition", "rpartition", "isnumeric",
      "isdecimal", "istitle", "isascii"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

bool IsDictMethod(std::string_view n) {
  return n == "items" || n == "keys" || n == "values" || n == "get" || n == "update" || n == "pop" ||
         n == "copy" || n == "setdefault";
}

bool IsListMethod(std::string_view n) {
  return n == "append" || n == "extend" || n == "pop" || n == "index" || n == "count" || n == "insert" ||
         n == "copy";
}

Result<std::string> StrArg(const ArgBinder& b, size_t i, std::string_view what) {
  const Value* v = b.Get(i);
  if (!v) return Fail(Errorf("%s: missing argument", what));
  if (!v->is_string()) return Fail(Errorf("%s: expected a string argument, got %s", what, Q(v->TypeName())));
  return v->as_string();
}

Result<std::string> PadChecked(const std::string& s, int64_t width, char32_t fill, char align);

std::string Pad(const std::string& s, int64_t width, char32_t fill, char align) {
  int64_t len = static_cast<int64_t>(RuneCount(s));
  if (width <= len) return s;
  int64_t total = width - len;
  // '^' centres as format() does (the odd fill goes right), 'c' as
  // str.center() does (the odd fill goes left when the width is odd).
  int64_t left = align == '<' ? 0 : align == '>' ? total : total / 2;
  if (align == 'c') left = total / 2 + (total & width & 1);
  std::string f;
  base::AppendRune(&f, fill);
  std::string out;
  for (int64_t i = 0; i < left; ++i) out += f;
  out += s;
  for (int64_t i = 0; i < total - left; ++i) out += f;
  return out;
}

// Pad through the size guard.
Result<std::string> PadChecked(const std::string& s, int64_t width, char32_t fill, char align) {
  int64_t len = static_cast<int64_t>(RuneCount(s));
  if (width > len) {
    std::string f;
    base::AppendRune(&f, fill);
    if (auto err = CheckSize(static_cast<uint64_t>(width - len), f.size())) return Fail(err);
  }
  return Pad(s, width, fill, align);
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// str.rsplit with a limit: the last maxsplit pieces split off from the right.
std::vector<std::string> RSplitPy(std::string_view s, const std::optional<std::string>& sep, int64_t maxsplit) {
  std::vector<std::string> tail;
  size_t end = s.size();
  if (!sep) {
    while (static_cast<int64_t>(tail.size()) < maxsplit) {
      while (end > 0 && IsAsciiSpace(s[end - 1])) --end;
      if (end == 0) break;
      size_t b = end;
      while (b > 0 && !IsAsciiSpace(s[b - 1])) --b;
      tail.insert(tail.begin(), std::string(s.substr(b, end - b)));
      end = b;
    }
    while (end > 0 && IsAsciiSpace(s[end - 1])) --end;
    std::vector<std::string> out;
    size_t b = 0;
    while (b < end && IsAsciiSpace(s[b])) ++b;
    if (b < end) out.emplace_back(s.substr(0, end));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  while (static_cast<int64_t>(tail.size()) < maxsplit) {
    size_t p = s.substr(0, end).rfind(*sep);
    if (p == std::string_view::npos) break;
    tail.insert(tail.begin(), std::string(s.substr(p + sep->size(), end - p - sep->size())));
    end = p;
  }
  std::vector<std::string> out;
  out.emplace_back(s.substr(0, end));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Python's slice bounds of str.find(sub, start, end) and friends, in code
// points, clamped to [0, len].
std::pair<int64_t, int64_t> Bounds(const ArgBinder& b, size_t i, int64_t len) {
  auto bound = [&](size_t k, int64_t dflt) {
    const Value* v = b.Get(k);
    if (!v || v->is_none()) return dflt;
    int64_t x = ToInt(*v).value_or(dflt);
    if (x < 0) x = std::max<int64_t>(0, x + len);
    return std::min(x, len);
  };
  return {bound(i, 0), bound(i + 1, len)};
}

// Byte offset of code point index cp in s.
size_t ByteOffset(std::string_view s, int64_t cp) {
  size_t off = 0;
  for (int64_t i = 0; i < cp && off < s.size(); ++i) {
    int size = 0;
    base::DecodeRune(s.substr(off), &size);
    off += static_cast<size_t>(size);
  }
  return off;
}

bool IsTitleCased(std::string_view s) {
  bool cased = false, prev_cased = false;
  for (char32_t r : RuneRange(s)) {
    if (IsUpperRune(r)) {
      if (prev_cased) return false;
      prev_cased = cased = true;
    } else if (IsLowerRune(r)) {
      if (!prev_cased) return false;
      prev_cased = cased = true;
    } else {
      prev_cased = false;
    }
  }
  return cased;
}

bool IsDecimalRune(char32_t r) {
  return (r >= '0' && r <= '9') || (r >= 0x660 && r <= 0x669) || (r >= 0x6F0 && r <= 0x6F9) ||
         (r >= 0x966 && r <= 0x96F) || (r >= 0xFF10 && r <= 0xFF19);
}

bool IsNumericRune(char32_t r) {
  return IsDecimalRune(r) || r == 0xB2 || r == 0xB3 || r == 0xB9 || (r >= 0xBC && r <= 0xBE) ||
         (r >= 0x2070 && r <= 0x2079 && r != 0x2071 && r != 0x2072 && r != 0x2073) ||
         (r >= 0x2080 && r <= 0x2089) || (r >= 0x2150 && r <= 0x2189) || (r >= 0x2460 && r <= 0x249B) ||
         (r >= 0x2776 && r <= 0x2793) || r == 0x3007;
}

Result<Value> CallStrMethod(const Value& self, const std::string& name, const std::vector<Value>& args,
                            const Kwargs& kwargs) {
  const std::string& s = self.as_string();
  std::string what = "str." + name + "()";
  auto bind = [&](std::vector<std::string_view> names) { return ArgBinder(what, args, kwargs, std::move(names)); };
  // Methods of no arguments refuse any.
  auto none = [&]() -> base::Error {
    if (!kwargs.empty()) return Errorf("%s takes no keyword arguments", what);
    if (!args.empty()) return Errorf("%s takes no arguments (%d given)", what, args.size());
    return nullptr;
  };
  // A method of a safe text gives a safe text (markupsafe's Markup does so).
  auto text = [&](std::string out) { return self.is_safe() ? Value::Safe(std::move(out)) : Value(std::move(out)); };
  if (name == "lower" || name == "casefold" || name == "upper" || name == "title" || name == "capitalize" ||
      name == "swapcase") {
    if (auto err = none()) return Fail(err);
    if (name == "lower" || name == "casefold") return text(Lower(s));
    if (name == "upper") return text(Upper(s));
    if (name == "title") return text(Title(s));
    if (name == "capitalize") return text(Capitalize(s));
    std::string out = MapRunes(s, [](char32_t r) { return IsUpperRune(r) ? LowerRune(r) : UpperRune(r); });
    if (out.find("\xC3\x9F") != std::string::npos) out = ReplacePy(out, "\xC3\x9F", "SS", -1);
    return text(std::move(out));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    ArgBinder b = bind({"chars"});
    if (auto err = b.Check()) return Fail(err);
    return text(Strip(s, OptStrArg(b, 0), name != "rstrip", name != "lstrip"));
  }
  if (name == "split" || name == "rsplit") {
    ArgBinder b = bind({"sep", "maxsplit"});
    if (auto err = b.Check()) return Fail(err);
    auto sep = OptStrArg(b, 0);
    if (sep && sep->empty()) return Fail(NewError("empty separator"));
    int64_t maxsplit = IntArg(b, 1, -1);
    std::vector<std::string> parts;
    if (name == "rsplit" && maxsplit >= 0) {
      parts = RSplitPy(s, sep, maxsplit);
    } else {
      parts = SplitPy(s, sep, maxsplit);
    }
    if (auto err = CheckSize(parts.size(), 16)) return Fail(err);
    List out;
    for (auto& p : parts) out.push_back(text(std::move(p)));
    return Value(std::move(out));
  }
  if (name == "splitlines") {
    ArgBinder b = bind({"keepends"});
    if (auto err = b.Check()) return Fail(err);
    List out;
    for (auto& line : SplitLines(s)) out.push_back(text(std::move(line)));
    return Value(std::move(out));
  }
  if (name == "partition" || name == "rpartition") {
    ArgBinder b = bind({"sep"});
    if (auto err = b.Check()) return Fail(err);
    auto sep = StrArg(b, 0, what);
    if (!sep) return Fail(sep.error());
    if (sep->empty()) return Fail(NewError("empty separator"));
    size_t p = name == "partition" ? s.find(*sep) : s.rfind(*sep);
    if (p == std::string::npos) {
      if (name == "partition") return Value::Tuple({text(s), text(""), text("")});
      return Value::Tuple({text(""), text(""), text(s)});
    }
    return Value::Tuple({text(s.substr(0, p)), text(*sep), text(s.substr(p + sep->size()))});
  }
  if (name == "replace") {
    ArgBinder b = bind({"old", "new", "count"});
    if (auto err = b.Check()) return Fail(err);
    auto o = StrArg(b, 0, what);
    if (!o) return Fail(o.error());
    auto n = StrArg(b, 1, what);
    if (!n) return Fail(n.error());
    auto r = ReplacePyChecked(s, *o, *n, IntArg(b, 2, -1));
    if (!r) return Fail(r.error());
    return text(std::move(*r));
  }
  if (name == "startswith" || name == "endswith") {
    ArgBinder b = bind({"prefix", "start", "end"});
    if (auto err = b.Check()) return Fail(err);
    const Value* p = b.Get(0);
    if (!p) return Fail(Errorf("%s takes at least 1 argument (0 given)", what));
    std::vector<std::string> cands;
    if (p->is_tuple()) {
      for (const auto& e : p->as_list()) {
        if (!e.is_string()) {
          return Fail(Errorf("tuple for %s must only contain str, not %s", name, e.TypeName()));
        }
        cands.push_back(e.as_string());
      }
    } else if (p->is_string()) {
      cands.push_back(p->as_string());
    } else {
      return Fail(Errorf("%s first arg must be str or a tuple of str, not %s", name, p->TypeName()));
    }
    int64_t len = static_cast<int64_t>(RuneCount(s));
    auto [from, to] = Bounds(b, 1, len);
    if (from > to) return Value(false);
    std::string_view part = std::string_view(s).substr(ByteOffset(s, from));
    part = part.substr(0, ByteOffset(part, to - from));
    for (const auto& c : cands) {
      if (name == "startswith" ? part.starts_with(c) : part.ends_with(c)) return Value(true);
    }
    return Value(false);
  }
  if (name == "removeprefix" || name == "removesuffix") {
    ArgBinder b = bind({"affix"});
    if (auto err = b.Check()) return Fail(err);
    auto a = StrArg(b, 0, what);
    if (!a) return Fail(a.error());
    if (name == "removeprefix") return text(s.starts_with(*a) ? s.substr(a->size()) : s);
    return text(s.ends_with(*a) ? s.substr(0, s.size() - a->size()) : s);
  }
  if (name == "join") {
    ArgBinder b = bind({"iterable"});
    if (auto err = b.Check()) return Fail(err);
    const Value* it = b.Get(0);
    if (!it) return Fail(Errorf("%s takes exactly one argument (0 given)", what));
    auto items = Iterate(*it);
    if (!items) return Fail(items.error());
    uint64_t total = 0;
    for (size_t i = 0; i < items->size(); ++i) {
      const Value& e = (*items)[i];
      if (!e.is_string()) {
        return Fail(Errorf("sequence item %d: expected str instance, %s found", i, e.TypeName()));
      }
      total += e.as_string().size() + (i ? s.size() : 0);
    }
    if (auto err = CheckSize(total)) return Fail(err);
    std::string out;
    for (size_t i = 0; i < items->size(); ++i) {
      if (i) out += s;
      out += (*items)[i].as_string();
    }
    return text(std::move(out));
  }
  if (name == "find" || name == "rfind" || name == "count" || name == "index" || name == "rindex") {
    ArgBinder b = bind({"sub", "start", "end"});
    if (auto err = b.Check()) return Fail(err);
    auto sub = StrArg(b, 0, what);
    if (!sub) return Fail(sub.error());
    int64_t len = static_cast<int64_t>(RuneCount(s));
    auto [from, to] = Bounds(b, 1, len);
    bool forward = name == "find" || name == "index";
    auto not_found = [&]() -> Result<Value> {
      if (name == "index" || name == "rindex") return Fail(NewError("substring not found"));
      return Value(static_cast<int64_t>(-1));
    };
    if (from > to) return name == "count" ? Value(static_cast<int64_t>(0)) : not_found();
    size_t off = ByteOffset(s, from);
    std::string_view part = std::string_view(s).substr(off);
    part = part.substr(0, ByteOffset(part, to - from));
    if (name == "count") {
      if (sub->empty()) return Value(static_cast<int64_t>(RuneCount(part) + 1));
      int64_t n = 0;
      for (size_t p = part.find(*sub); p != std::string::npos; p = part.find(*sub, p + sub->size())) ++n;
      return Value(n);
    }
    size_t p = forward ? part.find(*sub) : part.rfind(*sub);
    if (p == std::string::npos) return not_found();
    return Value(from + static_cast<int64_t>(RuneCount(part.substr(0, p))));
  }
  if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace" || name == "isnumeric" ||
      name == "isdecimal" || name == "isascii") {
    if (auto err = none()) return Fail(err);
    if (name == "isascii") {
      return Value(std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    }
    if (s.empty()) return Value(false);
    for (char32_t r : RuneRange(s)) {
      bool digit = IsDecimalRune(r) || r == 0xB2 || r == 0xB3 || r == 0xB9;
      bool alpha = IsCased(r);
      bool ok = name == "isdigit"     ? digit
                : name == "isdecimal" ? IsDecimalRune(r)
                : name == "isnumeric" ? IsNumericRune(r)
                : name == "isalpha"   ? alpha
                : name == "isalnum"   ? (IsNumericRune(r) || alpha)
                                      : base::IsSpaceRune(r);
      if (!ok) return Value(false);
    }
    return Value(true);
  }
  if (name == "islower" || name == "isupper") {
    if (auto err = none()) return Fail(err);
    return Value(name == "islower" ? IsLowerText(s) : IsUpperText(s));
  }
  if (name == "istitle") {
    if (auto err = none()) return Fail(err);
    return Value(IsTitleCased(s));
  }
  if (name == "zfill") {
    ArgBinder b = bind({"width"});
    if (auto err = b.Check()) return Fail(err);
    const Value* w = b.Get(0);
    if (!w) return Fail(Errorf("%s takes exactly one argument (0 given)", what));
    if (!w->is_int() && !w->is_bool()) {
      return Fail(Errorf("'%s' object cannot be interpreted as an integer", w->TypeName()));
    }
    int64_t width = IntOf(*w);
    int64_t len = static_cast<int64_t>(RuneCount(s));
    if (width <= len) return text(s);
    if (auto err = CheckSize(static_cast<uint64_t>(width - len) + s.size())) return Fail(err);
    std::string out = s;
    size_t at = (!out.empty() && (out[0] == '-' || out[0] == '+')) ? 1 : 0;
    out.insert(at, static_cast<size_t>(width - len), '0');
    return text(std::move(out));
  }
  if (name == "center" || name == "ljust" || name == "rjust") {
    ArgBinder b = bind({"width", "fillchar"});
    if (auto err = b.Check()) return Fail(err);
    const Value* w = b.Get(0);
    if (!w) return Fail(Errorf("%s takes at least 1 argument (0 given)", what));
    if (!w->is_int() && !w->is_bool()) {
      return Fail(Errorf("'%s' object cannot be interpreted as an integer", w->TypeName()));
    }
    char32_t fill = ' ';
    if (const Value* f = b.Get(1)) {
      if (!f->is_string()) return Fail(Errorf("The fill character must be a unicode character, not %s", f->TypeName()));
      if (RuneCount(f->as_string()) != 1) {
        return Fail(NewError("The fill character must be exactly one character long"));
      }
      fill = *RuneRange(f->as_string()).begin();
    }
    char align = name == "center" ? 'c' : name == "ljust" ? '<' : '>';
    auto r = PadChecked(s, IntOf(*w), fill, align);
    if (!r) return Fail(r.error());
    return text(std::move(*r));
  }
  if (name == "format") {
    auto r = BraceFormat(s, args, kwargs);
    if (!r) return Fail(r.error());
    return text(std::move(*r));
  }
  return Fail(Errorf("'str' object has no attribute %s", Q(name)));
}

base::Error CycleError(const Value& container) {
  return Errorf("a %s cannot hold itself", container.TypeName());
}

Result<Value> CallDictMethod(const Value& obj, const std::string& name, const std::vector<Value>& args,
                             const Kwargs& kwargs) {
  std::string what = "dict." + name + "()";
  const Dict& d = obj.as_dict();
  if (name == "items" || name == "keys" || name == "values" || name == "copy") {
    ArgBinder b(what, args, kwargs, {});
    if (auto err = b.Check()) return Fail(err);
    if (name == "copy") return Value(Dict(d));
    List out;
    for (const auto& [k, v] : d.entries()) {
      if (name == "items") {
        out.push_back(Value::Tuple({Value(k), v}));
      } else if (name == "keys") {
        out.emplace_back(k);
      } else {
        out.push_back(v);
      }
    }
    return Value(std::move(out));
  }
  if (name == "get" || name == "pop" || name == "setdefault") {
    ArgBinder b(what, args, kwargs, {"key", "default"});
    if (auto err = b.Check()) return Fail(err);
    const Value* k = b.Get(0);
    if (!k) return Fail(Errorf("%s: missing argument", what));
    Value dflt = b.GetOr(1, Value::None());
    if (!k->is_string()) {
      if (name == "pop" && !b.Get(1)) return Fail(Errorf("KeyError: %s", k->Repr()));
      return dflt;
    }
    const Value* v = d.Find(k->as_string());
    if (name == "get") return v ? *v : dflt;
    if (name == "setdefault") {
      if (v) return *v;
      if (MakesCycle(obj, dflt)) return Fail(CycleError(obj));
      obj.mutable_dict().Set(k->as_string(), dflt);
      return dflt;
    }
    if (!v) {
      if (!b.Get(1)) return Fail(Errorf("KeyError: %s", k->Repr()));
      return dflt;
    }
    Value out = *v;
    obj.mutable_dict().Erase(k->as_string());
    return out;
  }
  if (name == "update") {
    if (args.size() > 1) return Fail(Errorf("%s: expected at most 1 argument", what));
    if (!args.empty()) {
      const Value& o = args[0];
      if (o.is_dict()) {
        Dict copy = o.as_dict();
        for (const auto& [k, v] : copy.entries()) {
          if (MakesCycle(obj, v)) return Fail(CycleError(obj));
          obj.mutable_dict().Set(k, v);
        }
      } else {
        auto items = Iterate(o);
        if (!items) return Fail(items.error());
        for (const auto& it : *items) {
          if (!it.is_list() || it.as_list().size() != 2 || !it.as_list()[0].is_string()) {
            return Fail(Errorf("%s: expected a dict or (key, value) pairs", what));
          }
          if (MakesCycle(obj, it.as_list()[1])) return Fail(CycleError(obj));
          obj.mutable_dict().Set(it.as_list()[0].as_string(), it.as_list()[1]);
        }
      }
    }
    for (const auto& [k, v] : kwargs) {
      if (MakesCycle(obj, v)) return Fail(CycleError(obj));
      obj.mutable_dict().Set(k, v);
    }
    return Value::None();
  }
  return Fail(Errorf("'dict' object has no attribute %s", Q(name)));
}

Result<Value> CallListMethod(const Value& obj, const std::string& name, const std::vector<Value>& args,
                             const Kwargs& kwargs) {
  std::string what = "list." + name + "()";
  List& l = obj.mutable_list();
  if (obj.is_tuple() && name != "index" && name != "count") {
    return Fail(Errorf("'tuple' object has no attribute %s", Q(name)));
  }
  if (name == "append") {
    ArgBinder b(what, args, kwargs, {"object"});
    if (auto err = b.Check()) return Fail(err);
    if (!b.Get(0)) return Fail(Errorf("%s: missing argument", what));
    if (MakesCycle(obj, *b.Get(0))) return Fail(CycleError(obj));
    if (auto err = CheckSize(l.size() + 1, 16)) return Fail(err);
    l.push_back(*b.Get(0));
    return Value::None();
  }
  if (name == "extend") {
    ArgBinder b(what, args, kwargs, {"iterable"});
    if (auto err = b.Check()) return Fail(err);
    if (!b.Get(0)) return Fail(Errorf("%s: missing argument", what));
    auto items = Iterate(*b.Get(0));
    if (!items) return Fail(items.error());
    if (MakesCycle(obj, Value(*items))) return Fail(CycleError(obj));
    if (auto err = CheckSize(l.size() + items->size(), 16)) return Fail(err);
    l.insert(l.end(), items->begin(), items->end());
    return Value::None();
  }
  if (name == "insert") {
    ArgBinder b(what, args, kwargs, {"index", "object"});
    if (auto err = b.Check()) return Fail(err);
    if (!b.Get(1)) return Fail(Errorf("%s: missing argument", what));
    int64_t i = IntArg(b, 0, 0);
    int64_t n = static_cast<int64_t>(l.size());
    if (i < 0) i = std::max<int64_t>(0, i + n);
    if (i > n) i = n;
    if (MakesCycle(obj, *b.Get(1))) return Fail(CycleError(obj));
    if (auto err = CheckSize(l.size() + 1, 16)) return Fail(err);
    l.insert(l.begin() + i, *b.Get(1));
    return Value::None();
  }
  if (name == "pop") {
    ArgBinder b(what, args, kwargs, {"index"});
    if (auto err = b.Check()) return Fail(err);
    int64_t n = static_cast<int64_t>(l.size());
    int64_t i = IntArg(b, 0, -1);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Fail(NewError("pop index out of range"));
    Value out = l[static_cast<size_t>(i)];
    l.erase(l.begin() + i);
    return out;
  }
  if (name == "index" || name == "count") {
    ArgBinder b(what, args, kwargs, {"value"});
    if (auto err = b.Check()) return Fail(err);
    if (!b.Get(0)) return Fail(Errorf("%s: missing argument", what));
    int64_t count = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == *b.Get(0)) {
        if (name == "index") return Value(static_cast<int64_t>(i));
        ++count;
      }
    }
    if (name == "index") return Fail(Errorf("%s is not in list", b.Get(0)->Repr()));
    return Value(count);
  }
  if (name == "copy") return Value(List(l));
  return Fail(Errorf("'list' object has no attribute %s", Q(name)));
}

std::string ObjRepr(const Value& v) {
  if (v.is_none()) return "'None'";
  return "'" + v.TypeName() + " object'";
}

}  // namespace

// ---------------------------------------------------------------------------

// Whether putting v into container would make container hold itself.
bool MakesCycle(const Value& container, const Value& v) {
  auto id = [](const Value& x) -> const void* {
    if (x.is_list()) return &x.as_list();
    if (x.is_dict()) return &x.as_dict();
    return nullptr;
  };
  const void* target = id(container);
  std::vector<const Value*> todo{&v};
  size_t seen = 0;
  while (!todo.empty() && ++seen < 10000000) {
    const Value* x = todo.back();
    todo.pop_back();
    if (!id(*x)) continue;
    if (id(*x) == target) return true;
    if (x->is_list()) {
      for (const auto& e : x->as_list()) todo.push_back(&e);
    } else {
      for (const auto& [k, e] : x->as_dict().entries()) todo.push_back(&e);
    }
  }
  return false;
}

Result<std::string> PadText(const std::string& s, int64_t width, char32_t fill, char align) {
  return PadChecked(s, width, fill, align);
}

bool IsLowerText(std::string_view s) {
  bool any = false;
  for (char32_t r : RuneRange(s)) {
    if (!IsCased(r)) continue;
    any = true;
    if (IsUpperRune(r)) return false;
  }
  return any;
}

bool IsUpperText(std::string_view s) {
  bool any = false;
  for (char32_t r : RuneRange(s)) {
    if (!IsCased(r)) continue;
    any = true;
    if (IsLowerRune(r)) return false;
  }
  return any;
}

Result<Value> MarkupConcat(const Value& a, const Value& b) {
  if (!a.is_safe() && !b.is_safe()) return BinaryOp("~", a, b, 64u << 20);
  auto esc = [](const Value& v) { return v.is_safe() ? v.as_string() : EscapeHTML(v.Str()); };
  std::string l = esc(a), r = esc(b);
  if (auto err = CheckSize(l.size() + r.size())) return Fail(err);
  return Value::Safe(l + r);
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

base::Error UndefinedError(const Value& v) {
  if (!v.undefined_hint().empty()) return NewError(v.undefined_hint());
  return NewError("value is undefined");
}

Result<List> Iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      return List{};
    case Value::Kind::kList:
      return List(v.as_list());
    case Value::Kind::kDict: {
      List out;
      out.reserve(v.as_dict().size());
      for (const auto& [k, e] : v.as_dict().entries()) out.emplace_back(k);
      return out;
    }
    case Value::Kind::kString: {
      if (auto err = CheckSize(RuneCount(v.as_string()), 16)) return Fail(err);
      List out;
      for (std::string_view r : RuneViews(v.as_string())) out.emplace_back(r);
      return out;
    }
    default:
      return Fail(Errorf("%s object is not iterable", Q(v.TypeName())));
  }
}

Result<int> Compare(const Value& a, const Value& b, bool fold) {
  if (a.is_undefined()) return Fail(UndefinedError(a));
  if (b.is_undefined()) return Fail(UndefinedError(b));
  if (IsNumeric(a) && IsNumeric(b)) {
    if (!a.is_float() && !b.is_float()) {
      int64_t x = IntOf(a), y = IntOf(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = a.AsNumber(), y = b.AsNumber();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = fold ? Lower(a.as_string()).compare(Lower(b.as_string())) : a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] == y[i]) continue;
      return Compare(x[i], y[i], fold);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return Fail(Errorf("'<' not supported between instances of %s and %s", Q(a.TypeName()), Q(b.TypeName())));
}

Result<bool> Less(const Value& a, const Value& b) {
  auto c = Compare(a, b);
  if (!c) return Fail(c.error());
  return *c < 0;
}

Result<bool> Contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::kUndefined:
      return false;
    case Value::Kind::kString:
      if (!item.is_string()) {
        return Fail(Errorf("'in <string>' requires string as left operand, not %s", item.TypeName()));
      }
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Value::Kind::kList:
      for (const auto& e : container.as_list()) {
        if (e == item) return true;
      }
      return false;
    case Value::Kind::kDict:
      return item.is_string() && container.as_dict().Contains(item.as_string());
    default:
      return Fail(Errorf("argument of type %s is not iterable", Q(container.TypeName())));
  }
}

Result<Value> BinaryOp(std::string_view op, const Value& a, const Value& b, size_t max_bytes) {
  if (op == "~") {
    std::string s = a.Str();
    std::string t = b.Str();
    if (s.size() + t.size() > max_bytes) return Fail(NewError("result is too large"));
    if (auto err = CheckSize(s.size() + t.size())) return Fail(err);
    return Value(s + t);
  }
  if (a.is_undefined()) return Fail(UndefinedError(a));
  if (b.is_undefined()) return Fail(UndefinedError(b));
  bool num = IsNumeric(a) && IsNumeric(b);
  bool ints = num && !a.is_float() && !b.is_float();
  if (op == "+") {
    if (ints) {
      int64_t r;
      if (__builtin_add_overflow(IntOf(a), IntOf(b), &r)) return Fail(Overflow());
      return Value(r);
    }
    if (num) return Value(a.AsNumber() + b.AsNumber());
    if (a.is_string() && b.is_string()) {
      if (a.is_safe() || b.is_safe()) return MarkupConcat(a, b);
      if (a.as_string().size() + b.as_string().size() > max_bytes) return Fail(NewError("result is too large"));
      if (auto err = CheckSize(a.as_string().size() + b.as_string().size())) return Fail(err);
      return Value(a.as_string() + b.as_string());
    }
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
      if (auto err = CheckSize(a.as_list().size() + b.as_list().size(), 16)) return Fail(err);
      List out = a.as_list();
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return a.is_tuple() ? Value::Tuple(std::move(out)) : Value(std::move(out));
    }
    if (a.is_string()) return Fail(Errorf("can only concatenate str (not \"%s\") to str", b.TypeName()));
    return Fail(TypeMismatch(op, a, b));
  }
  if (op == "-") {
    if (ints) {
      int64_t r;
      if (__builtin_sub_overflow(IntOf(a), IntOf(b), &r)) return Fail(Overflow());
      return Value(r);
    }
    if (num) return Value(a.AsNumber() - b.AsNumber());
    return Fail(TypeMismatch(op, a, b));
  }
  if (op == "*") {
    if (ints) {
      int64_t r;
      if (__builtin_mul_overflow(IntOf(a), IntOf(b), &r)) return Fail(Overflow());
      return Value(r);
    }
    if (num) return Value(a.AsNumber() * b.AsNumber());
    if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool())) return Repeat(a, IntOf(b), max_bytes);
    if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool())) return Repeat(b, IntOf(a), max_bytes);
    return Fail(TypeMismatch(op, a, b));
  }
  if (op == "/") {
    if (!num) return Fail(TypeMismatch(op, a, b));
    if (b.AsNumber() == 0) return Fail(NewError("division by zero"));
    return Value(a.AsNumber() / b.AsNumber());
  }
  if (op == "//" || op == "%") {
    if (op == "%" && a.is_string()) {
      auto s = PercentFormat(a.as_string(), b);
      if (!s) return Fail(s.error());
      return Value(std::move(*s));
    }
    if (!num) return Fail(TypeMismatch(op, a, b));
    if (ints) {
      int64_t x = IntOf(a), y = IntOf(b);
      if (y == 0) return Fail(NewError("integer division or modulo by zero"));
      if (x == std::numeric_limits<int64_t>::min() && y == -1) {
        if (op == "%") return Value(static_cast<int64_t>(0));
        return Fail(Overflow());
      }
      int64_t q = x / y;
      int64_t r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) {
        --q;
        r += y;
      }
      return Value(op == "//" ? q : r);
    }
    double x = a.AsNumber(), y = b.AsNumber();
    if (y == 0) return Fail(NewError(op == "//" ? "float floor division by zero" : "float modulo"));
    // Python's float divmod: the floor of the exact quotient, and a
    // remainder with the divisor's sign (a zero one too).
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    if (mod != 0) {
      if ((y < 0) != (mod < 0)) {
        mod += y;
        div -= 1.0;
      }
    } else {
      mod = std::copysign(0.0, y);
    }
    if (op == "%") return Value(mod);
    double floordiv;
    if (div != 0) {
      floordiv = std::floor(div);
      if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
      floordiv = std::copysign(0.0, x / y);
    }
    return Value(floordiv);
  }
  if (op == "**") {
    if (!num) return Fail(TypeMismatch(op, a, b));
    if (ints && IntOf(b) >= 0) {
      auto r = IPow(IntOf(a), IntOf(b));
      if (!r) return Fail(r.error());
      return Value(*r);
    }
    if (a.AsNumber() < 0 && !(ints) && std::floor(b.AsNumber()) != b.AsNumber()) {
      return Fail(NewError("a negative number to a fractional power has no real result"));
    }
    if (a.AsNumber() == 0 && b.AsNumber() < 0) {
      return Fail(NewError("0.0 cannot be raised to a negative power"));
    }
    return Value(std::pow(a.AsNumber(), b.AsNumber()));
  }
  return Fail(Errorf("unknown operator %s", op));
}

Result<Value> UnaryOp(std::string_view op, const Value& v) {
  if (v.is_undefined()) return Fail(UndefinedError(v));
  bool neg = op == "neg";
  if (v.is_int() || v.is_bool()) {
    int64_t i = IntOf(v);
    if (!neg) return Value(i);
    if (i == std::numeric_limits<int64_t>::min()) return Fail(Overflow());
    return Value(-i);
  }
  if (v.is_float()) return Value(neg ? -v.as_float() : v.as_float());
  return Fail(Errorf("bad operand type for unary %s: %s", neg ? "-" : "+", Q(v.TypeName())));
}

Result<Value> GetAttr(const Value& obj, const std::string& name) {
  switch (obj.kind()) {
    case Value::Kind::kUndefined:
      return Fail(UndefinedError(obj));
    case Value::Kind::kDict:
      if (!obj.is_namespace() && IsDictMethod(name)) {
        return BoundMethod(name, [obj, name](const std::vector<Value>& a, const Kwargs& k) {
          return CallDictMethod(obj, name, a, k);
        });
      }
      if (const Value* v = obj.as_dict().Find(name)) return *v;
      break;
    case Value::Kind::kString:
      if (IsStrMethod(name)) {
        return BoundMethod(name, [obj, name](const std::vector<Value>& a, const Kwargs& k) {
          return CallStrMethod(obj, name, a, k);
        });
      }
      break;
    case Value::Kind::kList:
      if (obj.is_group() && (name == "grouper" || name == "list")) return obj.as_list()[name == "grouper" ? 0 : 1];
      if (IsListMethod(name)) {
        return BoundMethod(name, [obj, name](const std::vector<Value>& a, const Kwargs& k) {
          return CallListMethod(obj, name, a, k);
        });
      }
      break;
    default:
      break;
  }
  return Value::Undefined(base::Sprintf("%s has no attribute %s", ObjRepr(obj), Q(name)));
}

Result<Value> GetItem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) return Fail(UndefinedError(obj));
  if (key.is_string()) {
    if (obj.is_dict()) {
      if (const Value* v = obj.as_dict().Find(key.as_string())) return *v;
    }
    return GetAttr(obj, key.as_string());
  }
  if ((key.is_int() || key.is_bool()) && (obj.is_list() || obj.is_string())) {
    int64_t i = IntOf(key);
    if (obj.is_list()) {
      int64_t n = static_cast<int64_t>(obj.as_list().size());
      int64_t j = i < 0 ? i + n : i;
      if (j >= 0 && j < n) return obj.as_list()[static_cast<size_t>(j)];
    } else {
      const std::string& str = obj.as_string();
      int64_t n = static_cast<int64_t>(RuneCount(str));
      int64_t j = i < 0 ? i + n : i;
      if (j >= 0 && j < n) {
        size_t at = RuneOffset(str, j);
        return Value(std::string(RuneRange::Iterator(str, at).bytes()));
      }
    }
  }
  return Value::Undefined(base::Sprintf("%s has no element %s", ObjRepr(obj), key.Repr()));
}

Result<Value> Slice(const Value& obj, const std::optional<Value>& start, const std::optional<Value>& stop,
                    const std::optional<Value>& step) {
  if (obj.is_undefined()) return Fail(UndefinedError(obj));
  if (!obj.is_list() && !obj.is_string()) return Fail(Errorf("%s object is not subscriptable", Q(obj.TypeName())));
  auto idx = [](const std::optional<Value>& v) -> Result<std::optional<int64_t>> {
    if (!v || v->is_none()) return std::optional<int64_t>();
    if (v->is_int() || v->is_bool()) return std::optional<int64_t>(IntOf(*v));
    return Fail(NewError("slice indices must be integers or None"));
  };
  auto st = idx(step);
  if (!st) return Fail(st.error());
  int64_t s = st->value_or(1);
  if (s == 0) return Fail(NewError("slice step cannot be zero"));
  // A text is sliced by the byte offsets of its code points.
  std::vector<size_t> offsets;
  int64_t len = 0;
  if (obj.is_string()) {
    const std::string& str = obj.as_string();
    if (auto err = CheckSize(RuneCount(str), sizeof(size_t))) return Fail(err);
    for (auto it = RuneRange(str).begin(); it != RuneRange(str).end(); ++it) offsets.push_back(it.offset());
    offsets.push_back(str.size());
    len = static_cast<int64_t>(offsets.size()) - 1;
  } else {
    len = static_cast<int64_t>(obj.as_list().size());
  }
  int64_t lower = s > 0 ? 0 : -1;
  int64_t upper = s > 0 ? len : len - 1;
  auto fix = [&](std::optional<int64_t> v, int64_t dflt) {
    if (!v) return dflt;
    int64_t x = *v;
    if (x < 0) {
      x += len;
      if (x < lower) x = lower;
    } else if (x > upper) {
      x = upper;
    }
    return x;
  };
  auto a = idx(start);
  if (!a) return Fail(a.error());
  auto b = idx(stop);
  if (!b) return Fail(b.error());
  int64_t from = fix(*a, s > 0 ? lower : upper);
  int64_t to = fix(*b, s > 0 ? upper : lower);
  std::vector<size_t> picks;
  if (s > 0) {
    for (__int128 i = from; i < to; i += s) picks.push_back(static_cast<size_t>(i));
  } else {
    for (__int128 i = from; i > to; i += s) picks.push_back(static_cast<size_t>(i));
  }
  if (obj.is_string()) {
    const std::string& str = obj.as_string();
    std::string out;
    for (size_t i : picks) out.append(str, offsets[i], offsets[i + 1] - offsets[i]);
    return Value(std::move(out));
  }
  List out;
  for (size_t i : picks) out.push_back(obj.as_list()[i]);
  return obj.is_tuple() ? Value::Tuple(std::move(out)) : Value(std::move(out));
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int64_t width = -1, prec = -1;
};

// snprintf into a buffer of the size it needs.
template <class T>
std::string CFormat(const std::string& f, T arg) {
  int n = std::snprintf(nullptr, 0, f.c_str(), arg);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), arg);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Pads a converted number to the field width: left-aligned, zero-filled
// after the sign and any 0x/0o prefix, or right-aligned.
Result<std::string> PadNumber(const Spec& sp, std::string body, bool finite) {
  int64_t len = static_cast<int64_t>(body.size());
  if (sp.width <= len) return body;
  if (auto err = CheckSize(static_cast<uint64_t>(sp.width))) return Fail(err);
  size_t fill = static_cast<size_t>(sp.width - len);
  if (sp.left) return body + std::string(fill, ' ');
  if (sp.zero && finite) {
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if (body.size() >= at + 2 && body[at] == '0' && (body[at + 1] == 'x' || body[at + 1] == 'X' || body[at + 1] == 'o')) {
      at += 2;
    }
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

Result<std::string> FormatOne(const Spec& sp, char conv, const Value& v) {
  auto pad = [&](std::string s) -> Result<std::string> {
    int64_t len = static_cast<int64_t>(RuneCount(s));
    if (sp.width > len) {
      if (auto err = CheckSize(static_cast<uint64_t>(sp.width - len) + s.size())) return Fail(err);
      std::string fill(static_cast<size_t>(sp.width - len), ' ');
      s = sp.left ? s + fill : fill + s;
    }
    return s;
  };
  switch (conv) {
    case 's':
    case 'r':
    case 'a': {
      std::string s = conv == 's' ? v.Str() : v.Repr();
      if (sp.prec >= 0) s.resize(RuneOffset(s, sp.prec));
      return pad(s);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (!IsNumeric(v)) {
        return Fail(Errorf("%%%s format: a real number is required, not %s", std::string(1, conv), v.TypeName()));
      }
      int64_t i = 0;
      if (v.is_float()) {
        double d = v.as_float();
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return Fail(NewError("cannot convert float to integer"));
        i = static_cast<int64_t>(d);
      } else {
        i = IntOf(v);
      }
      char c = (conv == 'i' || conv == 'u') ? 'd' : conv;
      bool negv = i < 0;
      unsigned long long u = negv ? static_cast<unsigned long long>(-(i + 1)) + 1 : static_cast<unsigned long long>(i);
      std::string digits = CFormat(std::string("%ll") + (c == 'd' ? 'u' : c), u);
      if (sp.prec > static_cast<int64_t>(digits.size())) {
        if (auto err = CheckSize(static_cast<uint64_t>(sp.prec))) return Fail(err);
        digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
      }
      if (sp.alt && c == 'x') digits = "0x" + digits;
      if (sp.alt && c == 'X') digits = "0X" + digits;
      if (sp.alt && c == 'o') digits = "0o" + digits;
      std::string sign = negv ? "-" : sp.plus ? "+" : sp.space ? " " : "";
      return PadNumber(sp, sign + digits, true);
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      if (!IsNumeric(v)) {
        return Fail(Errorf("must be real number, not %s", v.TypeName()));
      }
      std::string f = "%";
      if (sp.plus) f += '+';
      if (sp.space) f += ' ';
      if (sp.alt) f += '#';
      if (sp.prec >= 0) {
        if (auto err = CheckSize(static_cast<uint64_t>(sp.prec))) return Fail(err);
        f += "." + std::to_string(sp.prec);
      }
      f += conv;
      double d = v.AsNumber();
      return PadNumber(sp, CFormat(f, d), std::isfinite(d));
    }
    case 'c': {
      std::string s;
      if (v.is_int()) {
        if (v.as_int() < 0 || v.as_int() > 0x10FFFF) return Fail(NewError("%c arg not in range(0x110000)"));
        base::AppendRune(&s, static_cast<char32_t>(v.as_int()));
      } else if (v.is_string() && RuneCount(v.as_string()) == 1) {
        s = v.as_string();
      } else {
        return Fail(NewError("%c requires int or char"));
      }
      return pad(s);
    }
    default:
      return Fail(Errorf("unsupported format character %s", base::Quote(std::string(1, conv))));
  }
}

}  // namespace

Result<std::string> PercentFormat(std::string_view fmt, const Value& args) {
  List positional;
  const Dict* mapping = nullptr;
  if (args.is_tuple()) {
    positional = args.as_list();
  } else if (args.is_dict()) {
    mapping = &args.as_dict();
  } else {
    positional.push_back(args);
  }
  size_t next = 0;
  bool used_mapping = false;
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) return Fail(NewError("incomplete format"));
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    std::optional<std::string> key;
    if (fmt[i] == '(') {
      size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) return Fail(NewError("incomplete format key"));
      key = std::string(fmt.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.left = true;
      else if (f == '0') sp.zero = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.alt = true;
      else break;
    }
    auto num = [&](int64_t* dst) {
      if (i < fmt.size() && base::IsASCIIDigit(fmt[i])) {
        int64_t n = 0;
        while (i < fmt.size() && base::IsASCIIDigit(fmt[i])) {
          // Beyond any size the guard allows; kept from overflowing.
          n = std::min<int64_t>(n * 10 + (fmt[i] - '0'), int64_t{1} << 40);
          ++i;
        }
        *dst = n;
      }
    };
    num(&sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      num(&sp.prec);
    }
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) return Fail(NewError("incomplete format"));
    char conv = fmt[i];
    const Value* arg = nullptr;
    if (key) {
      if (!mapping) return Fail(NewError("format requires a mapping"));
      arg = mapping->Find(*key);
      if (!arg) return Fail(Errorf("KeyError: %s", Value(*key).Repr()));
      used_mapping = true;
    } else if (mapping) {
      // A mapping given to a format without keys is formatted as one value.
      if (next > 0) return Fail(NewError("not enough arguments for format string"));
      arg = &args;
      ++next;
    } else {
      if (next >= positional.size()) return Fail(NewError("not enough arguments for format string"));
      arg = &positional[next++];
    }
    auto s = FormatOne(sp, conv, *arg);
    if (!s) return Fail(s.error());
    out += *s;
    if (out.size() > (64u << 20)) return Fail(NewError("result is too large"));
  }
  // A list (anything indexable but a text or tuple) may go unused, as
  // Python takes it for a mapping.
  if (!mapping && next < positional.size() && !(args.is_list() && !args.is_tuple())) {
    return Fail(NewError("not all arguments converted during string formatting"));
  }
  (void)used_mapping;
  return out;
}

Result<std::string> BraceFormat(std::string_view fmt, const std::vector<Value>& args, const Kwargs& kwargs) {
  std::string out;
  size_t auto_index = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      return Fail(NewError("single '}' encountered in format string"));
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    size_t close = fmt.find('}', i);
    if (close == std::string_view::npos) return Fail(NewError("single '{' encountered in format string"));
    std::string_view field = fmt.substr(i + 1, close - i - 1);
    i = close;
    std::string_view spec;
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    char conversion = 0;
    size_t bang = field.find('!');
    if (bang != std::string_view::npos) {
      if (bang + 2 != field.size()) return Fail(NewError("invalid conversion in format string"));
      conversion = field[bang + 1];
      field = field.substr(0, bang);
    }
    const Value* arg = nullptr;
    if (field.empty()) {
      if (auto_index >= args.size()) return Fail(Errorf("Replacement index %d out of range for positional args tuple", auto_index));
      arg = &args[auto_index++];
    } else if (base::IsASCIIDigit(field[0])) {
      auto n = base::ParseInt(field);
      if (!n || *n < 0 || static_cast<size_t>(*n) >= args.size()) {
        return Fail(Errorf("Replacement index %s out of range for positional args tuple", field));
      }
      arg = &args[static_cast<size_t>(*n)];
    } else {
      for (const auto& [k, v] : kwargs) {
        if (k == field) arg = &v;
      }
      if (!arg) return Fail(Errorf("KeyError: %s", Value(std::string(field)).Repr()));
    }
    Value v = *arg;
    if (conversion == 'r' || conversion == 'a') v = Value(v.Repr());
    else if (conversion == 's') v = Value(v.Str());
    else if (conversion != 0) return Fail(NewError("unknown conversion specifier"));
    // [[fill]align][sign][#][0][width][.precision][type]
    char32_t fill = ' ';
    char align = 0;
    Spec sp;
    size_t p = 0;
    auto runes = Decode(spec);
    auto is_align = [](char32_t r) { return r == '<' || r == '>' || r == '^' || r == '='; };
    if (runes.size() >= 2 && is_align(runes[1])) {
      fill = runes[0];
      align = static_cast<char>(runes[1]);
      p = 2;
    } else if (!runes.empty() && is_align(runes[0])) {
      align = static_cast<char>(runes[0]);
      p = 1;
    }
    std::string rest;
    for (size_t k = p; k < runes.size(); ++k) base::AppendRune(&rest, runes[k]);
    size_t q = 0;
    if (q < rest.size() && (rest[q] == '+' || rest[q] == '-' || rest[q] == ' ')) {
      sp.plus = rest[q] == '+';
      sp.space = rest[q] == ' ';
      ++q;
    }
    if (q < rest.size() && rest[q] == '#') {
      sp.alt = true;
      ++q;
    }
    if (q < rest.size() && rest[q] == '0') {
      sp.zero = true;
      ++q;
    }
    int64_t width = -1;
    while (q < rest.size() && base::IsASCIIDigit(rest[q])) {
      width = std::min<int64_t>((width < 0 ? 0 : width) * 10 + (rest[q] - '0'), int64_t{1} << 40);
      ++q;
    }
    if (q < rest.size() && rest[q] == '.') {
      ++q;
      sp.prec = 0;
      while (q < rest.size() && base::IsASCIIDigit(rest[q])) {
        sp.prec = std::min<int64_t>(sp.prec * 10 + (rest[q] - '0'), int64_t{1} << 40);
        ++q;
      }
    }
    char group = 0;  // ',' or '_': thousands separators
    if (q < rest.size() && (rest[q] == ',' || rest[q] == '_')) group = rest[q++];
    char type = 0;
    if (q < rest.size()) type = rest[q++];
    if (q != rest.size()) return Fail(NewError("invalid format specifier"));
    std::string body;
    if (type == 0) {
      if (v.is_float() && sp.prec >= 0) type = 'g';
      else if (IsNumeric(v) && (sp.plus || sp.space || sp.zero || group)) type = v.is_float() ? 'g' : 'd';
    }
    if (type == 0 || type == 's') {
      if (type == 's' && !v.is_string()) return Fail(Errorf("Unknown format code 's' for object of type %s", Q(v.TypeName())));
      Spec s2;
      s2.prec = sp.prec;
      auto r = FormatOne(s2, 's', v);
      if (!r) return Fail(r.error());
      body = *r;
      if (align == 0) align = IsNumeric(v) ? '>' : '<';
    } else {
      if (!IsNumeric(v)) return Fail(Errorf("Unknown format code '%s' for object of type %s", std::string(1, type), Q(v.TypeName())));
      Spec s2 = sp;
      s2.width = -1;
      s2.zero = false;
      // '%': the number times 100 in fixed point, then a percent sign.
      auto r = type == '%' ? FormatOne(s2, 'f', Value(v.AsNumber() * 100)) : FormatOne(s2, type == 'n' ? 'g' : type, v);
      if (!r) return Fail(r.error());
      body = *r;
      if (type == '%') body += "%";
      if (group && (type == 'd' || type == 'f' || type == 'F' || type == 'e' || type == 'g' || type == 0)) {
        // Separators every three digits of the integer part.
        size_t start = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        size_t end = start;
        while (end < body.size() && base::IsASCIIDigit(body[end])) ++end;
        for (size_t k = end; k > start + 3; k -= 3) body.insert(k - 3, 1, group);
      }
      if (align == 0) {
        align = '>';
        if (sp.zero) {
          fill = '0';
          align = '=';
        }
      }
    }
    if (width > static_cast<int64_t>(RuneCount(body))) {
      std::string f;
      base::AppendRune(&f, fill);
      if (auto err = CheckSize(static_cast<uint64_t>(width), f.size())) return Fail(err);
      if (align == '=') {
        size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        std::string f;
        base::AppendRune(&f, fill);
        std::string pads;
        for (int64_t k = static_cast<int64_t>(RuneCount(body)); k < width; ++k) pads += f;
        body.insert(sign, pads);
      } else {
        body = Pad(body, width, fill, align);
      }
    }
    out += body;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Text helpers

std::string Lower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string Upper(std::string_view s) {
  std::string out = MapRunes(s, UpperRune);
  // The one special case of the covered scripts: sharp s becomes "SS".
  if (out.find("\xC3\x9F") != std::string::npos) out = ReplacePy(out, "\xC3\x9F", "SS", -1);
  return out;
}

// Title case of one code point: "ß" has no single upper-case form.
void AppendTitle(std::string* out, char32_t r) {
  if (r == 0xDF) {
    out->append("Ss");
  } else {
    base::AppendRune(out, UpperRune(r));
  }
}

std::string Title(std::string_view s) {
  std::string out;
  bool prev_cased = false;
  for (char32_t r : RuneRange(s)) {
    if (IsCased(r)) {
      if (prev_cased) {
        base::AppendRune(&out, LowerRune(r));
      } else {
        AppendTitle(&out, r);
      }
      prev_cased = true;
    } else {
      base::AppendRune(&out, r);
      prev_cased = false;
    }
  }
  return out;
}

std::string Capitalize(std::string_view s) {
  std::string out;
  bool first = true;
  for (char32_t r : RuneRange(s)) {
    if (first) {
      AppendTitle(&out, r);
    } else {
      base::AppendRune(&out, LowerRune(r));
    }
    first = false;
  }
  return out;
}

std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    int size = 0;
    base::DecodeRune(s, &size);
    out.emplace_back(s.substr(0, static_cast<size_t>(size)));
    s.remove_prefix(static_cast<size_t>(size));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    int size = 0;
    base::DecodeRune(s, &size);
    s.remove_prefix(static_cast<size_t>(size));
    ++n;
  }
  return n;
}

std::string Strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right) {
  auto strip_it = [&](char32_t r) {
    if (!chars) return base::IsSpaceRune(r);
    for (char32_t c : RuneRange(*chars)) {
      if (c == r) return true;
    }
    return false;
  };
  // One pass: where the first kept code point starts, where the last ends.
  size_t start = std::string_view::npos, end = 0;
  for (auto it = RuneRange(s).begin(); it != RuneRange(s).end(); ++it) {
    if (strip_it(*it)) continue;
    if (start == std::string_view::npos) start = it.offset();
    end = it.offset() + it.bytes().size();
  }
  if (start == std::string_view::npos) return "";
  size_t from = left ? start : 0;
  size_t to = right ? end : s.size();
  return std::string(s.substr(from, to - from));
}

std::vector<std::string> SplitPy(std::string_view s, const std::optional<std::string>& sep, int64_t maxsplit) {
  std::vector<std::string> out;
  if (!sep) {
    // Runs of white space; leading and trailing white space ignored.
    size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < s.size()) {
      while (i < s.size() && is_space(s[i])) ++i;
      if (i >= s.size()) break;
      if (maxsplit >= 0 && static_cast<int64_t>(out.size()) == maxsplit) {
        out.emplace_back(s.substr(i));
        return out;
      }
      size_t j = i;
      while (j < s.size() && !is_space(s[j])) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    if (maxsplit >= 0 && static_cast<int64_t>(out.size()) == maxsplit) break;
    size_t p = s.find(*sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep->size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

Result<std::string> ReplacePyChecked(std::string_view s, std::string_view old, std::string_view repl,
                                     int64_t count) {
  uint64_t n = 0;
  if (old.empty()) {
    n = RuneCount(s) + 1;
  } else {
    for (size_t p = s.find(old); p != std::string_view::npos; p = s.find(old, p + old.size())) ++n;
  }
  if (count >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(count));
  if (repl.size() > old.size()) {
    if (auto err = CheckSize(n, repl.size() - old.size())) return Fail(err);
    if (auto err = CheckSize(s.size() + n * (repl.size() - old.size()))) return Fail(err);
  }
  return ReplacePy(s, old, repl, count);
}

std::string ReplacePy(std::string_view s, std::string_view old, std::string_view repl, int64_t count) {
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement between every character.
    int64_t n = 0;
    for (std::string_view r : RuneViews(s)) {
      if (count < 0 || n < count) {
        out += repl;
        ++n;
      }
      out += r;
    }
    if (count < 0 || n < count) out += repl;
    return out;
  }
  size_t start = 0;
  int64_t n = 0;
  while (count < 0 || n < count) {
    size_t p = s.find(old, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(repl);
    start = p + old.size();
    ++n;
  }
  out.append(s.substr(start));
  return out;
}

std::optional<int64_t> ToInt(const Value& v, int base) {
  if (v.is_int() || v.is_bool()) return IntOf(v);
  if (v.is_float()) {
    double d = v.as_float();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string s(base::TrimSpace(v.as_string()));
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.size() > 2 && s[0] == '0') {
    char p = base::ToLowerASCII(s[1]);
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) s.erase(0, 2);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits.push_back(s[i]);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t u = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

std::optional<double> ToFloat(const Value& v) {
  if (IsNumeric(v)) return v.AsNumber();
  if (!v.is_string()) return std::nullopt;
  std::string s(base::TrimSpace(v.as_string()));
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  std::string low = base::ToLower(s);
  double d = 0;
  if (low == "inf" || low == "infinity") {
    d = std::numeric_limits<double>::infinity();
  } else if (low == "nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::string digits;
    for (char c : s) {
      if (c != '_') digits.push_back(c);
    }
    if (digits.empty() || !(base::IsASCIIDigit(digits[0]) || digits[0] == '.')) return std::nullopt;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (res.ptr != digits.data() + digits.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
      d = std::strtod(digits.c_str(), nullptr);
    } else if (res.ec != std::errc()) {
      return std::nullopt;
    }
  }
  return neg ? -d : d;
}

ArgBinder::ArgBinder(std::string_view what, const std::vector<Value>& args, const Kwargs& kwargs,
                     std::vector<std::string_view> names)
    : what_(what), args_(args), kwargs_(kwargs), names_(std::move(names)) {}

base::Error ArgBinder::Check() const {
  if (args_.size() > names_.size()) {
    return Errorf("%s takes at most %d arguments (%d given)", what_, names_.size(), args_.size());
  }
  for (const auto& [k, v] : kwargs_) {
    auto it = std::find(names_.begin(), names_.end(), k);
    if (it == names_.end()) return Errorf("%s got an unexpected keyword argument %s", what_, Q(k));
    if (static_cast<size_t>(it - names_.begin()) < args_.size()) {
      return Errorf("%s got multiple values for argument %s", what_, Q(k));
    }
  }
  return nullptr;
}

const Value* ArgBinder::Get(size_t i) const {
  if (i < args_.size()) return &args_[i];
  if (i < names_.size()) {
    for (const auto& [k, v] : kwargs_) {
      if (k == names_[i]) return &v;
    }
  }
  return nullptr;
}

Value ArgBinder::GetOr(size_t i, Value dflt) const {
  const Value* v = Get(i);
  return v ? *v : dflt;
}

}  // namespace kpz::tmpl::internal
