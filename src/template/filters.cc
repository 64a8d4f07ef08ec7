/*
 * Implements the built-in filters and tests of the template language, along with the dotted
 * attribute lookup they share. AddBuiltinFilters fills a caller's table: plain filters become
 * closures that carry their own error label, while those that depend on the autoescape setting or
 * call other filters and tests receive an Applier as well. A typical filter binds its arguments,
 * lists its input with Iterate, derives keys through KeyOf or AttrPath, and hands back a Value or
 * the first failure as a Result. RunTest is a separate entry point that picks a test by name.
 * Apart from constant tables and compiled patterns, no state outlives a call.
 */
#include "template/filters.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "template/ops.h"
#include "template/parser.h"

namespace kpz::tmpl::internal {
namespace {

using base::Errorf;
using base::Fail;
using base::NewError;
using base::Result;
using Args = std::vector<Value>;

// Runs a filter body after binding its parameters.
#define BIND(...)                                       \
  ArgBinder b(what, args, kwargs, {__VA_ARGS__});       \
  if (auto bind_err = b.Check()) return Fail(bind_err)

// An absent argument gives the default; a present one counts by its truthiness, so no type is
// refused here.
bool BoolArg(const ArgBinder& b, size_t i, bool dflt) {
  const Value* v = b.Get(i);
  return v ? v->Truthy() : dflt;
}

// The key a value is sorted or compared by: an attribute, and lower case
// unless case-sensitive.
Result<Value> KeyOf(const Value& v, const std::optional<std::string>& attribute, bool case_sensitive) {
  Value k = v;
  if (attribute) {
    auto a = AttrPath(v, *attribute);
    if (!a) return a;
    k = *a;
  }
  // Folding comes after the attribute lookup so that the attribute's text is folded, not the
  // item's. Values that are not strings keep their type and compare as they are.
  if (!case_sensitive && k.is_string()) return Value(Lower(k.as_string()));
  return k;
}

// Strings count code points rather than bytes, so a text of one two-byte letter has length 1.
// Undefined counts as empty, while numbers, booleans and none fail.
Result<Value> Length(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      return Value(static_cast<int64_t>(0));
    case Value::Kind::kString:
      return Value(static_cast<int64_t>(RuneCount(v.as_string())));
    case Value::Kind::kList:
      return Value(static_cast<int64_t>(v.as_list().size()));
    case Value::Kind::kDict:
      return Value(static_cast<int64_t>(v.as_dict().size()));
    default:
      return Fail(Errorf("object of type %s has no len()", Q(v.TypeName())));
  }
}

std::string JinjaTitle(std::string_view s) {
  // Words begin after white space or one of - ( { [ <.
  std::string out;
  // True at the beginning and after each separator, so the next other character is raised and the
  // following ones lowered: "hello-wORLD (x)" becomes "Hello-World (X)". An apostrophe is no
  // separator, which keeps "it's" as "It's".
  bool start = true;
  for (std::string_view r : RuneViews(s)) {
    // The size test confines separators to single-byte characters, so a no-break space does not
    // begin a new word.
    bool sep = r.size() == 1 && (r[0] == '-' || r[0] == '(' || r[0] == '{' || r[0] == '[' || r[0] == '<' ||
                                 r[0] == ' ' || r[0] == '\t' || r[0] == '\n' || r[0] == '\r' || r[0] == '\f' ||
                                 r[0] == '\v');
    if (sep) {
      out += r;
      start = true;
      continue;
    }
    out += start ? Upper(r) : Lower(r);
    start = false;
  }
  return out;
}

// Encodes byte by byte, so a character of several bytes yields several escapes: é in UTF-8 becomes
// %C3%A9. With for_qs a space turns into "+" and a slash is escaped; without it the slash stays
// and a space becomes %20.
std::string UrlQuote(std::string_view s, bool for_qs) {
  std::string out;
  static const char* kHex = "0123456789ABCDEF";
  // The bytes must be unsigned: with a negative char, c >> 4 would be negative and index kHex out
  // of bounds.
  for (unsigned char c : s) {
    if (base::IsASCIIAlnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (!for_qs && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else if (for_qs && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}


double RoundHalfEven(double x) {
  // nearbyint follows the thread's current rounding mode, so the mode is set for this one call and
  // then put back for the rest of the program. Halves go to the even neighbour: 2.5 gives 2 and
  // 3.5 gives 4.
  int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(x);
  std::fesetround(saved);
  return r;
}

std::string HTMLSafeJSON(const nlohmann::json& j, int indent) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw. Text outside ASCII is written as it is, and an indent of -1 gives the compact form.
  std::string s = j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Punctuation and symbols outside ASCII, for word boundaries (roughly the
// Unicode P* and S* categories of the scripts the case mapping covers).
bool IsPunctOrSymbol(char32_t r) {
  // The exceptions are the letters ª, µ and º, the superscript digits and the fractions, which
  // count as parts of words.
  if (r >= 0xA1 && r <= 0xBF) return !(r == 0xAA || r == 0xB2 || r == 0xB3 || r == 0xB5 || r == 0xB9 || r == 0xBA ||
                                        (r >= 0xBC && r <= 0xBE));
  if (r == 0xD7 || r == 0xF7) return true;
  // The gaps left out are the superscripts and subscripts, the number forms and the enclosed
  // letters and digits, which are treated as word characters too.
  if (r >= 0x2010 && r <= 0x2BFF) return !(r >= 0x2070 && r <= 0x209F) && !(r >= 0x2150 && r <= 0x218F) &&
                                          !(r >= 0x2460 && r <= 0x24FF);
  if (r >= 0x3000 && r <= 0x303F) return r != 0x3005 && r != 0x3006 && r != 0x3007;
  if (r >= 0xFF01 && r <= 0xFF0F) return true;
  if (r >= 0xFF1A && r <= 0xFF20) return true;
  if (r >= 0x1F000 && r <= 0x1FAFF) return true;  // emoji and pictographs
  return r == 0x37E || r == 0x387 || (r >= 0x55A && r <= 0x55F) || r == 0x589 || r == 0x5BE || r == 0x5C0 ||
         r == 0x5C3 || r == 0x5C6 || r == 0x5F3 || r == 0x5F4 || (r >= 0x60C && r <= 0x60D) || r == 0x61B ||
         r == 0x61F || (r >= 0x66A && r <= 0x66D) || r == 0x6D4;
}

// html.unescape for numeric references and the common named ones.
std::string UnescapeHTML(std::string_view s) {
  static const std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"laquo", 0xAB},   {"raquo", 0xBB},
      {"middot", 0xB7},  {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018},
      {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"euro", 0x20AC},  {"trade", 0x2122},
      {"deg", 0xB0},     {"times", 0xD7},   {"divide", 0xF7},  {"para", 0xB6},    {"sect", 0xA7},
      {"bull", 0x2022},  {"shy", 0xAD},     {"cent", 0xA2},    {"pound", 0xA3},   {"yen", 0xA5}};
  std::string out;
  // One pass from left to right; decoded output is not scanned again, so "&amp;lt;" ends as "&lt;"
  // and not as "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i);
    // A reference must be closed by a semicolon. Without one ref stays empty, nothing matches and
    // the ampersand is copied literally.
    std::string_view ref = semi == std::string_view::npos ? std::string_view() : s.substr(i + 1, semi - i - 1);
    bool done = false;
    // The length limit also bounds the arithmetic: at most eight decimal or seven hex digits
    // remain, and both fit in 32 bits, so cp cannot wrap around to a valid code point.
    if (ref.size() >= 2 && ref[0] == '#' && ref.size() <= 9) {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = hex ? base::HexDigitValue(c) : (base::IsASCIIDigit(c) ? c - '0' : -1);
        // A bad digit does not end the loop; it is added as 0, and ok alone decides whether cp is
        // used.
        if (d < 0) ok = false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(std::max(d, 0));
      }
      if (ok) {
        // Zero, surrogates and values above the Unicode range have no character of their own and
        // become the replacement character.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        base::AppendRune(&out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [name, cp] : kNamed) {
        if (ref == name) {
          base::AppendRune(&out, cp);
          done = true;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the ampersand is copied and scanning resumes right behind it, so a later reference is
      // still found: "&x&lt;" gives "&x<".
      out.push_back(s[i++]);
    }
  }
  return out;
}

// A filter's text result, safe when its input was (markupsafe's Markup
// methods keep it so).
Value Keep(const Value& in, std::string out) {
  return in.is_safe() ? Value::Safe(std::move(out)) : Value(std::move(out));
}

// ASCII is settled by a direct check. Any other character counts when it is printable and neither
// white space nor punctuation, which takes in accented letters and ideographs.
bool IsWordRune(char32_t r) {
  if (r < 0x80) return base::IsASCIIAlnum(static_cast<char>(r)) || r == '_';
  return base::IsPrintRune(r) && !base::IsSpaceRune(r) && !IsPunctOrSymbol(r);
}

// One paragraph wrapped as textwrap.wrap does with expand_tabs and
// replace_whitespace off: chunks are runs of white space and words (split
// after hyphens inside words when break_on_hyphens), packed greedily.
// Chunks are byte ranges of the text with their lengths in code points.
std::vector<std::string> WrapText(const std::string& text, int64_t width, bool break_long, bool hyphens) {
  struct Rune {
    size_t at;
    int size;
    char32_t r;
  };
  auto is_ws = [](char32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r'; };
  auto is_letter = [](char32_t r) { return IsWordRune(r) && !(r >= '0' && r <= '9'); };
  // A table of all code points lets the hyphen rules look behind and ahead by index and lets
  // widths be counted in characters; the byte offsets are kept to cut the original text at the
  // end.
  std::vector<Rune> runes;
  for (size_t at = 0; at < text.size();) {
    int size = 0;
    char32_t r = base::DecodeRune(std::string_view(text).substr(at), &size);
    runes.push_back({at, size, r});
    at += static_cast<size_t>(size);
  }
  struct Chunk {
    size_t begin, end;  // rune indexes
    bool ws;
  };
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < runes.size();) {
    size_t start = i;
    if (is_ws(runes[i].r)) {
      while (i < runes.size() && is_ws(runes[i].r)) ++i;
      chunks.push_back({start, i, true});
      continue;
    }
    while (i < runes.size() && !is_ws(runes[i].r)) {
      bool cut = false;
      if (hyphens && runes[i].r == '-') {
        auto letter_at = [&](size_t k) { return k < runes.size() && is_letter(runes[k].r); };
        auto hyphen_at = [&](size_t k) { return k < runes.size() && runes[k].r == '-'; };
        // A split needs letters on both sides: two before the hyphen, or a letter, a hyphen and a
        // letter. Thus "well-known" becomes "well-" and "known", "a-b-cd" splits only after its
        // second hyphen, and "1-2" stays whole. The tests against start keep the look-behind
        // inside the current chunk and stop the index from going below zero.
        bool before = (i >= start + 2 && letter_at(i - 1) && letter_at(i - 2)) ||
                      (i >= start + 3 && letter_at(i - 1) && hyphen_at(i - 2) && letter_at(i - 3));
        bool after = letter_at(i + 1) && (letter_at(i + 2) || (hyphen_at(i + 2) && letter_at(i + 3)));
        cut = before && after;
      }
      ++i;
      if (cut) break;
    }
    chunks.push_back({start, i, false});
  }
  auto len = [](const Chunk& c) { return static_cast<int64_t>(c.end - c.begin); };
  auto bytes = [&](size_t b, size_t e) {
    // An index one past the last code point has no table entry and stands for the end of the text.
    size_t from = b < runes.size() ? runes[b].at : text.size();
    size_t to = e < runes.size() ? runes[e].at : text.size();
    return std::string_view(text).substr(from, to - from);
  };
  std::vector<std::string> lines;
  size_t next = 0;  // the first chunk not yet placed
  while (next < chunks.size()) {
    std::vector<Chunk> cur;
    int64_t cur_len = 0;
    // White space is dropped at the start of each line but the first, so the paragraph's own
    // indentation survives. One step is enough because a run of white space is a single chunk.
    if (!lines.empty() && chunks[next].ws) ++next;
    while (next < chunks.size() && cur_len + len(chunks[next]) <= width) {
      cur_len += len(chunks[next]);
      cur.push_back(chunks[next++]);
    }
    // A chunk wider than a whole line would fit on no line and is dealt with here. One that merely
    // overflows this line waits for the next.
    if (next < chunks.size() && len(chunks[next]) > width) {
      // An empty line has cur_len 0 and so leaves at least one column, which makes each round of
      // the outer loop consume something.
      int64_t space_left = width < 1 ? 1 : width - cur_len;
      Chunk& chunk = chunks[next];
      if (break_long) {
        int64_t end = space_left;
        if (hyphens && len(chunk) > space_left) {
          int64_t hyphen = -1;
          // Looks for the last hyphen within the space left and breaks after it. With width 6,
          // "ab1-cd2345" gives "ab1-" and then "cd2345", where a plain cut would give "ab1-cd".
          for (int64_t k = std::min(space_left, len(chunk)) - 1; k >= 0; --k) {
            if (runes[chunk.begin + static_cast<size_t>(k)].r == '-') {
              hyphen = k;
              break;
            }
          }
          bool other = false;
          // A break after a hyphen needs some other character in front of it, so leading dashes
          // are not torn from the word they introduce.
          for (int64_t k = 0; k < hyphen && !other; ++k) other = runes[chunk.begin + static_cast<size_t>(k)].r != '-';
          if (hyphen > 0 && other) end = hyphen + 1;
        }
        cur.push_back({chunk.begin, chunk.begin + static_cast<size_t>(end), false});
        // The chunk is shortened in place and next stays put, so the remainder is the first thing
        // considered for the following line.
        chunk.begin += static_cast<size_t>(end);
      } else if (cur.empty()) {
        // An overlong chunk that may not be broken gets a line of its own. Without this the outer
        // loop would never advance past it.
        cur.push_back(chunks[next++]);
      }
    }
    // Trailing white space is removed, and a line holding nothing else is not emitted, so a blank
    // text yields no lines at all.
    if (!cur.empty() && cur.back().ws) cur.pop_back();
    // The chunks on a line are neighbours in the text, so one byte range from the first to the
    // last covers them.
    if (!cur.empty()) lines.emplace_back(bytes(cur.front().begin, cur.back().end));
  }
  return lines;
}

// ---- ordinary filters

using FilterFn = Result<Value> (*)(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs);

Result<Value> FAbs(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  if (in.is_int() || in.is_bool()) {
    int64_t i = in.is_bool() ? (in.as_bool() ? 1 : 0) : in.as_int();
    // The smallest int64 has no positive counterpart, so negating it would overflow.
    if (i == std::numeric_limits<int64_t>::min()) return Fail(NewError("integer overflow"));
    return Value(i < 0 ? -i : i);
  }
  if (in.is_float()) return Value(std::fabs(in.as_float()));
  if (in.is_undefined()) return Fail(UndefinedError(in));
  return Fail(Errorf("bad operand type for abs(): %s", Q(in.TypeName())));
}

Result<Value> FAttr(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("name");
  auto n = OptStrArg(b, 0);
  if (!n) return Fail(Errorf("%s: missing argument", what));
  // An attribute, not an item: a dict's keys are not its attributes.
  if (in.is_dict() && !in.is_namespace()) {
    // An empty dict has no items, so a callable found on it under this name must be a method. Only
    // then is the name looked up on the real dict; any other name gives an undefined value rather
    // than a failure, even when the dict has such a key.
    auto m = GetAttr(Value(Dict()), *n);
    if (m && m->is_callable()) return GetAttr(in, *n);
    return Value::Undefined(base::Sprintf("'dict object' has no attribute %s", Q(*n)));
  }
  return GetAttr(in, *n);
}

Result<Value> FBatch(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("linecount", "fill_with");
  // The default of 0 makes a missing linecount fail the same check as a zero or negative one.
  int64_t n = IntArg(b, 0, 0);
  if (n <= 0) return Fail(Errorf("%s: linecount must be positive", what));
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  List out, cur;
  for (auto& v : *items) {
    cur.push_back(v);
    if (static_cast<int64_t>(cur.size()) == n) {
      out.emplace_back(std::move(cur));
      // A moved-from vector has no specified content, so it is cleared before it collects the next
      // row.
      cur.clear();
    }
  }
  // The last row may be short. Five items with linecount 2 give rows of 2, 2 and 1, and fill_with,
  // unless none, pads the last one to 2.
  if (!cur.empty()) {
    if (const Value* fill = b.Get(1); fill && !fill->is_none()) {
      while (static_cast<int64_t>(cur.size()) < n) cur.push_back(*fill);
    }
    out.emplace_back(std::move(cur));
  }
  return Value(std::move(out));
}

Result<Value> FCapitalize(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Keep(in, Capitalize(in.Str()));
}

Result<Value> FCenter(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("width");
  const Value* w = b.Get(0);
  int64_t width = 80;
  if (w) {
    // A width of another type fails instead of silently falling back to 80; booleans pass as 1 and
    // 0.
    if (!w->is_int() && !w->is_bool()) {
      return Fail(Errorf("'%s' object cannot be interpreted as an integer", w->TypeName()));
    }
    width = w->is_bool() ? (w->as_bool() ? 1 : 0) : w->as_int();
  }
  auto r = PadText(in.Str(), width, ' ', 'c');
  if (!r) return Fail(r.error());
  return Keep(in, std::move(*r));
}

Result<Value> FDefault(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("default_value", "boolean");
  bool boolean = BoolArg(b, 1, false);
  // Without boolean only an undefined input is replaced, so none, 0 and an empty text pass
  // through. With boolean any false value is replaced.
  if (in.is_undefined() || (boolean && !in.Truthy())) return b.GetOr(0, Value(""));
  return in;
}

Result<Value> FDictsort(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("case_sensitive", "by", "reverse");
  if (!in.is_dict()) {
    if (in.is_undefined()) return Value(List{});
    return Fail(Errorf("%s: expected a dict, got %s", what, Q(in.TypeName())));
  }
  bool cs = BoolArg(b, 0, false);
  std::string by = b.GetOr(1, Value("key")).Str();
  bool reverse = BoolArg(b, 2, false);
  if (by != "key" && by != "value") return Fail(NewError("You can only sort by either 'key' or 'value'"));
  List items;
  for (const auto& [k, v] : in.as_dict().entries()) items.push_back(Value::Tuple({Value(k), v}));
  base::Error err;
  size_t pos = by == "key" ? 0 : 1;
  // A comparator cannot return a failure, so the first error is kept in err, later comparisons
  // answer false, and the list is discarded afterwards. Reverse flips the comparison instead of
  // the finished list, which leaves entries with equal keys in their original order.
  std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
    if (err) return false;
    auto c = Compare(x.as_list()[pos], y.as_list()[pos], !cs);
    if (!c) {
      err = c.error();
      return false;
    }
    return reverse ? *c > 0 : *c < 0;
  });
  if (err) return Fail(err);
  return Value(std::move(items));
}

Result<Value> FEscape(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  // A safe text is already escaped.
  if (in.is_safe()) return in;
  return Value::Safe(EscapeHTML(in.Str()));
}

Result<Value> FForceEscape(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  // Unlike FEscape this ignores the safe mark, so markup that was already escaped is escaped a
  // second time.
  return Value::Safe(EscapeHTML(in.Str()));
}

Result<Value> FFirst(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  // An empty input is no failure here: the template receives an undefined value carrying this
  // message.
  if (items->empty()) return Value::Undefined("No first item, sequence was empty.");
  return items->front();
}

Result<Value> FLast(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  if (items->empty()) return Value::Undefined("No last item, sequence was empty.");
  return items->back();
}

Result<Value> FFloat(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("default");
  auto f = ToFloat(in);
  if (f) return Value(*f);
  // Text or values that do not convert yield the default, 0.0 unless given; the conversion's own
  // error is dropped.
  return b.GetOr(0, Value(0.0));
}

Result<Value> FInt(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("default", "base");
  int64_t base = IntArg(b, 1, 10);
  // The base is checked before the input is looked at, so a bad one fails even for numbers, which
  // make no use of it. The check also makes the narrowing to int below lossless.
  if (base < 2 || base > 36) return Fail(NewError("int() base must be >= 2 and <= 36"));
  if (in.is_string()) {
    if (auto n = ToInt(in, static_cast<int>(base))) return Value(*n);
    // Base 10 text that is not a plain integer gets a second chance as a float, which is then
    // converted to an integer. Other bases have no such form and go straight to the default.
    if (base == 10) {
      if (auto f = ToFloat(in)) {
        if (auto n = ToInt(Value(*f))) return Value(*n);
      }
    }
    return b.GetOr(0, Value(static_cast<int64_t>(0)));
  }
  if (auto n = ToInt(in)) return Value(*n);
  // A finite float beyond int64 has a Python int; here it is out of range.
  if (in.is_float() && std::isfinite(in.as_float())) return Fail(NewError("integer overflow"));
  if (in.is_float()) return Fail(NewError("cannot convert float infinity or NaN to integer"));
  return b.GetOr(0, Value(static_cast<int64_t>(0)));
}

Result<Value> FFormat(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  (void)what;
  // The format takes either a tuple for positional fields or a dict for named ones. Keyword names
  // are chosen by the template, so no parameter list is bound, and the result is plain text even
  // for a safe input.
  if (!args.empty() && !kwargs.empty()) {
    return Fail(NewError("can't handle positional and keyword arguments at the same time"));
  }
  Value fmtargs;
  if (!kwargs.empty()) {
    Dict d;
    for (const auto& [k, v] : kwargs) d.Set(k, v);
    fmtargs = Value(std::move(d));
  } else {
    fmtargs = Value::Tuple(args);
  }
  auto s = PercentFormat(in.Str(), fmtargs);
  if (!s) return Fail(s.error());
  return Value(std::move(*s));
}

// Filters that take a text refuse other values, as Jinja2's str methods do.
base::Error NeedText(const Value& in, const char* method) {
  // Returning nullptr means no error. Undefined is let through and is later treated as its text
  // form.
  if (in.is_string() || in.is_undefined()) return nullptr;
  return Errorf("'%s' object has no attribute '%s'", in.TypeName(), method);
}

Result<Value> FIndent(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("width", "first", "blank");
  if (!in.is_string() && !in.is_undefined()) {
    if (in.is_list() || in.is_dict()) return Fail(NeedText(in, "splitlines"));
    return Fail(Errorf("unsupported operand type(s) for +=: '%s' and 'str'", in.TypeName()));
  }
  std::string indention;
  // A text width is used as the indentation itself, for instance "> ". A number means that many
  // spaces, and zero or less means none.
  if (const Value* w = b.Get(0); w && w->is_string()) {
    indention = w->as_string();
  } else if (w && !w->is_int() && !w->is_bool()) {
    return Fail(Errorf("can't multiply sequence by non-int of type '%s'", w->TypeName()));
  } else {
    int64_t n = w ? IntArg(b, 0, 4) : 4;
    if (n > 0) {
      if (auto err = CheckSize(static_cast<uint64_t>(n))) return Fail(err);
      indention = std::string(static_cast<size_t>(n), ' ');
    }
  }
  bool first = BoolArg(b, 1, false);
  bool blank = BoolArg(b, 2, false);
  std::string s = in.Str() + "\n";
  auto lines = SplitLines(s);
  // An upper bound computed before building: each line can gain one line break and one
  // indentation, and one more is counted for the optional indentation of the first line.
  if (auto err = CheckSize(s.size() + (lines.size() + 1) * (indention.size() + 1))) return Fail(err);
  std::string rv;
  if (blank) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) {
        rv += "\n";
        // Empty lines stay empty unless blank is set, which avoids trailing spaces. The first line
        // is left to the first option below.
        if (!lines[i].empty()) rv += indention;
      }
      rv += lines[i];
    }
  }
  if (first) rv = indention + rv;
  return Keep(in, std::move(rv));
}

Result<Value> FItems(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  if (in.is_undefined()) return Value(List{});
  if (!in.is_dict()) return Fail(NewError("Can only get item pairs from a mapping."));
  List out;
  for (const auto& [k, v] : in.as_dict().entries()) out.push_back(Value::Tuple({Value(k), v}));
  return Value(std::move(out));
}

Result<Value> FJoin(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("d", "attribute");
  std::string sep = b.GetOr(0, Value("")).Str();
  auto attribute = OptStrArg(b, 1);
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  // The first pass replaces items by their attribute and adds up the sizes, so an oversized result
  // is refused before it is built. Three items of two bytes with a one-byte separator count as 6 +
  // 2 = 8.
  uint64_t total = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    Value& v = (*items)[i];
    if (attribute) {
      auto a = AttrPath(v, *attribute);
      if (!a) return Fail(a.error());
      v = *a;
    }
    total += v.Str().size() + (i ? sep.size() : 0);
  }
  if (auto err = CheckSize(total)) return Fail(err);
  std::string out;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) out += sep;
    out += (*items)[i].Str();
  }
  return Value(std::move(out));
}

Result<Value> FLength(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Length(in);
}

Result<Value> FList(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  return Value(std::move(*items));
}

Result<Value> FLower(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Keep(in, Lower(in.Str()));
}

Result<Value> FUpper(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Keep(in, Upper(in.Str()));
}

Result<Value> MinMax(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs, bool max) {
  BIND("case_sensitive", "attribute");
  bool cs = BoolArg(b, 0, false);
  auto attribute = OptStrArg(b, 1);
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  if (items->empty()) return Value::Undefined("No aggregated item, sequence was empty.");
  // The pointer refers into items, which stays unchanged during the scan. Only the chosen item is
  // returned, not its folded key.
  const Value* best = &(*items)[0];
  auto best_key = KeyOf(*best, attribute, cs);
  if (!best_key) return best_key;
  for (size_t i = 1; i < items->size(); ++i) {
    auto k = KeyOf((*items)[i], attribute, cs);
    if (!k) return k;
    auto c = Compare(*k, *best_key);
    if (!c) return Fail(c.error());
    // The comparison is strict, so among equal keys the first item wins for both the minimum and
    // the maximum.
    if (max ? *c > 0 : *c < 0) {
      best = &(*items)[i];
      best_key = k;
    }
  }
  return *best;
}

Result<Value> FMax(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  return MinMax(what, in, args, kwargs, true);
}

Result<Value> FMin(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  return MinMax(what, in, args, kwargs, false);
}

// pprint's repr: dict keys sorted (its line wrapping of long values is
// not reproduced).
std::string SortedRepr(const Value& v, int depth) {
  // Caps the recursion, so deeply nested data ends in "..." instead of exhausting the stack.
  if (depth > 256) return "...";
  if (v.is_dict() && !v.is_namespace()) {
    // Pointers to the entries are sorted, which orders the output without copying the values or
    // changing the dict.
    std::vector<const std::pair<std::string, Value>*> entries;
    for (const auto& e : v.as_dict().entries()) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ", ";
      out += Value(entries[i]->first).Repr() + ": " + SortedRepr(entries[i]->second, depth + 1);
    }
    return out + "}";
  }
  if (v.is_list()) {
    std::string out = v.is_tuple() ? "(" : "[";
    const List& l = v.as_list();
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += ", ";
      out += SortedRepr(l[i], depth + 1);
    }
    // A tuple of one element is written with a trailing comma, as in (1,), to tell it from a value
    // in parentheses.
    if (v.is_tuple() && l.size() == 1) out += ",";
    return out + (v.is_tuple() ? ")" : "]");
  }
  return v.Repr();
}

Result<Value> FPprint(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Value(SortedRepr(in, 0));
}

Result<Value> FReplace(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("old", "new", "count");
  const Value* o = b.Get(0);
  const Value* n = b.Get(1);
  // Both texts are required, while a missing count passes -1 on. The result is plain text even
  // when the input was marked safe.
  if (!o || !n) return Fail(Errorf("%s: missing argument", what));
  const Value* c = b.Get(2);
  if (c && !c->is_none() && !c->is_int() && !c->is_bool()) {
    return Fail(Errorf("'%s' object cannot be interpreted as an integer", c->TypeName()));
  }
  auto r = ReplacePyChecked(in.Str(), o->Str(), n->Str(), IntArg(b, 2, -1));
  if (!r) return Fail(r.error());
  return Value(std::move(*r));
}

Result<Value> FReverse(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  if (in.is_string()) {
    const std::string& str = in.as_string();
    // Accounts for the table of views, one per code point, that is built below and can be far
    // larger than the text.
    if (auto err = CheckSize(RuneCount(str), sizeof(std::string_view))) return Fail(err);
    std::string out;
    out.reserve(str.size());
    std::vector<std::string_view> runes;
    for (std::string_view r : RuneViews(str)) runes.push_back(r);
    // Whole code points are appended from the back, so the bytes within each keep their order and
    // the result remains valid UTF-8 if the input was.
    for (auto it = runes.rbegin(); it != runes.rend(); ++it) out.append(*it);
    return Keep(in, std::move(out));
  }
  auto items = Iterate(in);
  if (!items) return Fail(Errorf("argument must be iterable"));
  std::reverse(items->begin(), items->end());
  return Value(std::move(*items));
}

Result<Value> FRound(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("precision", "method");
  const Value* pv = b.Get(0);
  if (pv && !pv->is_int() && !pv->is_bool()) {
    return Fail(Errorf("'%s' object cannot be interpreted as an integer", pv->TypeName()));
  }
  int64_t precision = IntArg(b, 0, 0);
  std::string method = b.GetOr(1, Value("common")).Str();
  if (method != "common" && method != "ceil" && method != "floor") {
    return Fail(NewError("method must be 'common', 'ceil' or 'floor'"));
  }
  if (!IsNumeric(in)) {
    if (in.is_undefined()) return Fail(UndefinedError(in));
    return Fail(Errorf("type %s doesn't define __round__ method", in.TypeName()));
  }
  // Keeps the later negation of precision defined for the smallest int64 and the exponents given
  // to pow in a modest range.
  precision = std::clamp<int64_t>(precision, -400, 400);
  if (method == "common") {
    if (in.is_int() || in.is_bool()) {
      int64_t x = in.is_bool() ? (in.as_bool() ? 1 : 0) : in.as_int();
      if (precision >= 0) return Value(x);
      if (precision < -18) return Value(static_cast<int64_t>(0));
      // Whole numbers round half to even at a power of ten.
      int64_t p = 1;
      // Precision lies between -18 and -1 here, so p is at most 10^18 and fits in an int64.
      for (int64_t i = 0; i < -precision; ++i) p *= 10;
      __int128 q = x / p, r = x % p;
      // C++ division truncates toward zero; this turns it into a floor with a remainder from 0 to
      // p - 1, so one tie rule serves both signs. For -25 and p = 10, q goes from -2 to -3 and r
      // from -5 to 5.
      if (r < 0) {
        r += p;
        q -= 1;
      }
      // Rounds up past the half, or at the half when q is odd. At p = 10, 25 gives 20, 35 gives
      // 40, and -25 with q = -3 gives -20.
      if (2 * r > p || (2 * r == p && (q & 1))) q += 1;
      return Value(static_cast<int64_t>(q * p));
    }
    double x = in.AsNumber();
    if (!std::isfinite(x)) return Value(x);
    if (precision >= 0) {
      // The decimal text of the binary value, rounded half to even, read
      // back: Python's correctly rounded round().
      char buf[512];
      // Formatting works on the exact binary value, so 2.675 at two places gives 2.67, being
      // stored slightly below the half. The integer part has at most 309 digits, so a text too
      // long for the buffer loses only digits of its fraction.
      std::snprintf(buf, sizeof(buf), "%.*f", static_cast<int>(std::min<int64_t>(precision, 340)), x);
      return Value(std::strtod(buf, nullptr));
    }
    // A negative precision rounds to tens, hundreds and so on: 1250.0 with -2 becomes 12.5, then
    // 12, then 1200.
    double scale = std::pow(10.0, static_cast<double>(-precision));
    return Value(RoundHalfEven(x / scale) * scale);
  }
  double x = in.AsNumber();
  // Scales up, rounds in the chosen direction and scales back: 42.55 at one place gives 42.6 for
  // ceil and 42.5 for floor. This path returns a float even for an integer input.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double y = method == "ceil" ? std::ceil(x * scale) : std::floor(x * scale);
  return Value(y / scale);
}

Result<Value> FSafe(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  // Only the mark changes; the text itself is not escaped or altered.
  return Value::Safe(in.Str());
}

Result<Value> FSort(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("reverse", "case_sensitive", "attribute");
  bool reverse = BoolArg(b, 0, false);
  bool cs = BoolArg(b, 1, false);
  // attribute="a,b.c": a key of several attribute paths.
  std::vector<std::optional<std::string>> paths;
  if (const Value* a = b.Get(2); a && !a->is_none()) {
    if (a->is_string()) {
      for (const auto& part : base::Split(a->as_string(), ",")) paths.emplace_back(part);
    } else {
      paths.emplace_back(a->Str());
    }
  } else {
    // A single empty path means that the item itself is the key, so the loop below needs no
    // special case.
    paths.emplace_back(std::nullopt);
  }
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  // Keys are computed once per item before sorting. Lookup failures can then be returned directly,
  // and the comparator only has to deal with failing comparisons.
  std::vector<std::pair<List, Value>> keyed;
  for (auto& v : *items) {
    List key;
    for (const auto& path : paths) {
      auto k = KeyOf(v, path, cs);
      if (!k) return k;
      key.push_back(std::move(*k));
    }
    keyed.emplace_back(std::move(key), v);
  }
  base::Error err;
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    if (err) return false;
    // Key parts are compared in the order given, and the first difference decides, so
    // attribute="a,b" uses b only to break ties in a.
    for (size_t i = 0; i < x.first.size(); ++i) {
      // Reverse swaps the operands instead of reversing the sorted list, so items with equal keys
      // keep their input order in both directions.
      auto c = Compare(reverse ? y.first[i] : x.first[i], reverse ? x.first[i] : y.first[i]);
      if (!c) {
        err = c.error();
        return false;
      }
      if (*c != 0) return *c < 0;
    }
    return false;
  });
  if (err) return Fail(err);
  List out;
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  return Value(std::move(out));
}

Result<Value> FString(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  // Text marked safe is returned with its mark; converting it again would lose that.
  if (in.is_safe()) return in;
  return Value(in.Str());
}

Result<Value> FSum(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("attribute", "start");
  auto attribute = OptStrArg(b, 0);
  // The total starts as integer 0 or the given start value, and this is also the result for an
  // empty input.
  Value total = b.GetOr(1, Value(static_cast<int64_t>(0)));
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  for (auto& v : *items) {
    Value x = v;
    if (attribute) {
      auto a = AttrPath(v, *attribute);
      if (!a) return a;
      x = *a;
    }
    auto r = BinaryOp("+", total, x, 64u << 20);
    if (!r) return r;
    total = *r;
  }
  return total;
}

Result<Value> FTitle(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Keep(in, JinjaTitle(in.Str()));
}

Result<Value> FToJSON(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("indent");
  auto j = ToJSON(in);
  if (!j) return Fail(j.error());
  int indent = -1;
  // An explicit indent of 0 differs from none: it puts the elements on separate lines without
  // indentation, whereas the initial -1 prints everything on one line.
  if (const Value* v = b.Get(0); v && !v->is_none()) indent = static_cast<int>(std::clamp<int64_t>(IntArg(b, 0, 0), 0, 64));
  return Value(HTMLSafeJSON(*j, indent));
}

Result<Value> FTrim(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("chars");
  return Keep(in, Strip(in.Str(), OptStrArg(b, 0), true, true));
}

Result<Value> FTruncate(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("length", "killwords", "end", "leeway");
  if (!in.is_string()) {
    if (in.is_undefined()) return Value("");
    // A list or dict short enough comes back as it is; a longer one
    // cannot be cut (Jinja2 fails there too).
    if (in.is_list() || in.is_dict()) {
      int64_t n = static_cast<int64_t>(in.is_list() ? in.as_list().size() : in.as_dict().size());
      // The sum is taken in 128 bits because both numbers come from the template and could
      // overflow an int64.
      if (static_cast<__int128>(n) <= static_cast<__int128>(IntArg(b, 0, 255)) + IntArg(b, 3, 5)) return in;
      return Fail(Errorf("can only concatenate %s (not \"str\") to %s", in.TypeName(), in.TypeName()));
    }
    return Fail(Errorf("object of type '%s' has no len()", in.TypeName()));
  }
  const std::string& s = in.as_string();
  int64_t length = IntArg(b, 0, 255);
  bool killwords = BoolArg(b, 1, false);
  std::string end = b.GetOr(2, Value("...")).Str();
  int64_t leeway = IntArg(b, 3, 5);
  int64_t endlen = static_cast<int64_t>(RuneCount(end));
  // The text is cut at length - endlen, so this check keeps the cut position from being negative.
  if (length < endlen) return Fail(Errorf("expected length >= %d, got %d", endlen, length));
  if (leeway < 0) return Fail(Errorf("expected leeway >= 0, got %d", leeway));
  int64_t n = static_cast<int64_t>(RuneCount(s));
  // In 128 bits: length + leeway cannot overflow.
  if (static_cast<__int128>(n) <= static_cast<__int128>(length) + leeway) return in;
  // The end marker counts toward length. "hello wonderful world" with length 12 is cut to the nine
  // characters "hello won"; dropping the partial word gives "hello...", and killwords gives "hello
  // won...".
  std::string head = s.substr(0, RuneOffset(s, length - endlen));
  if (!killwords) {
    // Without any space in the remaining head there is no word boundary to fall back to, so the
    // cut stays inside the word.
    size_t sp = head.rfind(' ');
    if (sp != std::string::npos) head = head.substr(0, sp);
  }
  return Keep(in, head + end);
}

Result<Value> FUnique(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("case_sensitive", "attribute");
  bool cs = BoolArg(b, 0, false);
  auto attribute = OptStrArg(b, 1);
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  List out, seen;
  for (auto& v : *items) {
    auto k = KeyOf(v, attribute, cs);
    if (!k) return k;
    // Mutable containers are refused as keys, as Python refuses them in a set; tuples pass.
    if ((k->is_list() && !k->is_tuple()) || k->is_dict()) {
      return Fail(Errorf("unhashable type: '%s'", k->TypeName()));
    }
    // Keys are searched linearly, so the cost grows with the square of the distinct count, but
    // only equality is needed. The first item of each key is kept in its own spelling: "A" and "a"
    // give "A".
    if (std::find(seen.begin(), seen.end(), *k) != seen.end()) continue;
    seen.push_back(*k);
    out.push_back(v);
  }
  return Value(std::move(out));
}

Result<Value> FUrlencode(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  // A lone text is quoted as a path, keeping its slashes. Pairs use the query form instead: a key
  // q with the value "a b/c" gives q=a+b%2Fc.
  if (in.is_string()) return Value(UrlQuote(in.as_string(), false));
  List pairs;
  if (in.is_dict()) {
    for (const auto& [k, v] : in.as_dict().entries()) pairs.push_back(Value::Tuple({Value(k), v}));
  } else if (in.is_list()) {
    pairs = in.as_list();
  } else {
    return Value(UrlQuote(in.Str(), false));
  }
  std::string out;
  for (const auto& p : pairs) {
    if (!p.is_list() || p.as_list().size() != 2) {
      return Fail(NewError("urlencode expects a string, a dict or a list of pairs"));
    }
    // Testing out works as a test for the first pair because each pair adds at least its "=".
    if (!out.empty()) out += "&";
    out += UrlQuote(p.as_list()[0].Str(), true) + "=" + UrlQuote(p.as_list()[1].Str(), true);
  }
  return Value(std::move(out));
}

Result<Value> FWordcount(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  // Runs of word characters (letters, digits, underscore), as \w+ counts.
  int64_t n = 0;
  bool in_word = false;
  std::string s = in.Str();
  std::string_view rest = s;
  while (!rest.empty()) {
    int size = 0;
    char32_t r = base::DecodeRune(rest, &size);
    rest.remove_prefix(static_cast<size_t>(size));
    bool word = IsWordRune(r);
    // A word is counted where it begins, at the change from other characters to word characters.
    // Thus "snake_case" counts once and "it's" twice.
    if (word && !in_word) ++n;
    in_word = word;
  }
  return Value(n);
}

Result<Value> FFilesizeformat(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("binary");
  bool binary = BoolArg(b, 0, false);
  auto f = ToFloat(in);
  if (!f) return Fail(Errorf("could not convert %s to float: %s", in.TypeName(), in.Repr()));
  double bytes = *f;
  double base = binary ? 1024 : 1000;
  static const char* const kDecimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* const kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  // Exactly one byte has its own singular form. Other values below the base are printed as whole
  // numbers without a prefix.
  if (bytes == 1) return Value("1 Byte");
  if (bytes < base) {
    auto n = ToInt(Value(bytes));
    if (!n) return Fail(NewError("cannot convert float to integer"));
    return Value(std::to_string(*n) + " Bytes");
  }
  double unit = base;
  const char* prefix = "";
  for (int i = 0; i < 8; ++i) {
    // The unit lies one power above the prefix, which is why the result multiplies by base: 1500
    // stops at 10^6 with kB, and 1000 * 1500 / 10^6 gives 1.5 kB. The choice precedes rounding, so
    // 999999 prints as 1000.0 kB. Values beyond the table keep the last prefix.
    unit = std::pow(base, i + 2);
    prefix = binary ? kBinary[i] : kDecimal[i];
    if (bytes < unit) break;
  }
  char buf[400];
  std::snprintf(buf, sizeof(buf), "%.1f %s", base * bytes / unit, prefix);
  return Value(std::string(buf));
}

Result<Value> FSlice(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("slices", "fill_with");
  const Value* sv = b.Get(0);
  if (!sv) return Fail(Errorf("%s: missing argument 'slices'", what));
  if (!sv->is_int() && !sv->is_bool()) {
    return Fail(Errorf("'%s' object cannot be interpreted as an integer", sv->TypeName()));
  }
  int64_t slices = sv->is_bool() ? (sv->as_bool() ? 1 : 0) : sv->as_int();
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  // A count of zero fails like the division it would lead to, while a negative count gives an
  // empty list.
  if (slices <= 0) {
    if (items->empty() || slices == 0) {
      if (slices == 0 && !items->empty()) return Fail(NewError("integer division or modulo by zero"));
      if (slices == 0) return Fail(NewError("integer division or modulo by zero"));
    }
    return Value(List{});
  }
  if (auto err = CheckSize(static_cast<uint64_t>(slices), 16)) return Fail(err);
  int64_t length = static_cast<int64_t>(items->size());
  int64_t per = length / slices;
  int64_t extra = length % slices;
  int64_t offset = 0;
  const Value* fill = b.Get(1);
  List out;
  for (int64_t k = 0; k < slices; ++k) {
    int64_t start = offset + k * per;
    // The offset grows between computing start and end, so each of the first extra slices takes
    // one more item. Seven items in three slices have per 2 and extra 1, giving the ranges 0-3,
    // 3-5 and 5-7.
    if (k < extra) ++offset;
    int64_t end = offset + (k + 1) * per;
    List tmp(items->begin() + start, items->begin() + end);
    // Each slice without an extra item gets one filler. When the items divide evenly, extra is 0
    // and all slices receive it.
    if (fill && !fill->is_none() && k >= extra) tmp.push_back(*fill);
    out.emplace_back(std::move(tmp));
  }
  return Value(std::move(out));
}

Result<Value> FStriptags(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  std::string v = in.Str();
  // Comments first, then tags, so a tag inside a comment does not end it.
  for (size_t start; (start = v.find("<!--")) != std::string::npos;) {
    size_t end = v.find("-->", start);
    // An unclosed comment is left in the text. Stopping is required, since the same opening would
    // be found again forever.
    if (end == std::string::npos) break;
    v.erase(start, end + 3 - start);
  }
  for (size_t start; (start = v.find('<')) != std::string::npos;) {
    size_t end = v.find('>', start);
    if (end == std::string::npos) break;
    v.erase(start, end + 1 - start);
  }
  std::vector<std::string> words;
  // Splitting on white space and joining with single blanks closes the gaps that removed tags
  // leave behind.
  for (auto& w : SplitPy(v, std::nullopt, -1)) words.push_back(std::move(w));
  // References are decoded last, so "&lt;b&gt;" comes out as the text "<b>" instead of being
  // removed as a tag. The result is therefore plain text and not marked safe.
  return Value(UnescapeHTML(base::JoinStrings(words, " ")));
}

Result<Value> FWordwrap(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("width", "break_long_words", "wrapstring", "break_on_hyphens");
  if (auto err = NeedText(in, "splitlines")) return Fail(err);
  int64_t width = IntArg(b, 0, 79);
  bool break_long = BoolArg(b, 1, true);
  std::string wrap = OptStrArg(b, 2).value_or("\n");
  bool hyphens = BoolArg(b, 3, true);
  if (width <= 0) return Fail(Errorf("invalid width %d (must be > 0)", width));
  std::string s = in.Str();
  // The wrapping works on a table of the text's code points and chunks.
  if (auto err = CheckSize(s.size(), 64)) return Fail(err);
  std::vector<std::string> paras;
  uint64_t total = 0;
  // Lines are wrapped one at a time, so existing breaks are kept, written as wrapstring. An empty
  // line wraps to nothing and still adds an empty entry, which preserves blank lines.
  for (const auto& line : SplitLines(s)) {
    auto lines = WrapText(line, width, break_long, hyphens);
    total += line.size() + lines.size() * wrap.size();
    if (auto err = CheckSize(total)) return Fail(err);
    paras.push_back(base::JoinStrings(lines, wrap));
  }
  return Value(base::JoinStrings(paras, wrap));
}

Result<Value> FXmlattr(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("autospace");
  bool autospace = BoolArg(b, 0, true);
  if (!in.is_dict()) return Fail(Errorf("'%s' object has no attribute 'items'", in.TypeName()));
  std::vector<std::string> items;
  for (const auto& [k, v] : in.as_dict().entries()) {
    // Attributes without a value are left out entirely rather than written as empty.
    if (v.is_none() || v.is_undefined()) continue;
    for (char c : k) {
      // These characters would end the name or the tag, and escaping does not help inside a name,
      // so the whole filter fails.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '/' || c == '>' || c == '=') {
        return Fail(Errorf("Invalid character in attribute name: %s", Value(k).Repr()));
      }
    }
    items.push_back(EscapeHTML(k) + "=\"" + (v.is_safe() ? v.as_string() : EscapeHTML(v.Str())) + "\"");
  }
  std::string rv = base::JoinStrings(items, " ");
  // The leading space lets the result follow a tag name directly; with no attributes nothing is
  // added.
  if (autospace && !rv.empty()) rv = " " + rv;
  return Value(std::move(rv));
}

Result<Value> FRandom(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  // Must come before the distribution, because size() - 1 would wrap around for an empty list.
  if (items->empty()) return Value::Undefined("No random item, sequence was empty.");
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, items->size() - 1);
  return (*items)[pick(rd)];
}

// Options under which RE2 never writes to standard error.
re2::RE2::Options QuietRE() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Jinja2's urlize: words that look like URLs or e-mail addresses become
// links; everything is HTML-escaped first.
Result<Value> FUrlize(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("trim_url_limit", "nofollow", "target", "rel", "extra_schemes");
  static const re2::RE2 kHTTP(
      "(?i)^((https?://|www\\.)(([\\pL\\pN_%-]+\\.)+)?([a-z]{2,63}|xn--[\\pL\\pN_%][\\pL\\pN_%]+)|"
      "([\\pL\\pN_%-][\\pL\\pN_%-]+\\.)+(com|net|int|edu|gov|org|info|mil)|"
      "(https?://)((([\\d]{1,3})(\\.[\\d]{1,3}){3})|(\\[([\\da-f]{0,4}:){2}([\\da-f]{0,4}:?){1,6}\\])))"
      "(:[\\d]{1,5})?([/?#]\\S*)?$",
      QuietRE());
  static const re2::RE2 kEmail("^\\S+@[\\pL\\pN_][\\pL\\pN_.-]*\\.[\\pL\\pN_]+$", QuietRE());
  static const re2::RE2 kScheme("^[a-zA-Z][\\w+.-]*:(//)?$", QuietRE());
  std::optional<int64_t> trim;
  if (const Value* t = b.Get(0); t && !t->is_none()) trim = IntArg(b, 0, 0);
  bool nofollow = BoolArg(b, 1, false);
  auto target = OptStrArg(b, 2);
  // A set removes duplicates and gives a fixed alphabetical order, so nofollow=true yields
  // "nofollow noopener" however the parts were supplied.
  std::set<std::string> rel_parts;
  if (auto rel = OptStrArg(b, 3)) {
    for (auto& p : SplitPy(*rel, std::nullopt, -1)) rel_parts.insert(p);
  }
  if (nofollow) rel_parts.insert("nofollow");
  rel_parts.insert("noopener");
  std::vector<std::string> extra;
  if (const Value* e = b.Get(4); e && !e->is_none()) {
    auto items = Iterate(*e);
    if (!items) return Fail(items.error());
    for (const auto& x : *items) {
      if (!re2::RE2::FullMatch(x.Str(), kScheme)) {
        return Fail(Errorf("%s is not a valid URI scheme prefix.", x.Repr()));
      }
      extra.push_back(x.Str());
    }
  }
  std::string rel = base::JoinStrings(std::vector<std::string>(rel_parts.begin(), rel_parts.end()), " ");
  std::string rel_attr = rel.empty() ? "" : " rel=\"" + EscapeHTML(rel) + "\"";
  std::string target_attr = target && !target->empty() ? " target=\"" + EscapeHTML(*target) + "\"" : "";
  // Shortens only the visible text of a link, by code points; the href keeps the full address.
  auto trim_url = [&](const std::string& x) {
    if (trim && static_cast<int64_t>(RuneCount(x)) > *trim) {
      auto r = Runes(x);
      r.resize(static_cast<size_t>(std::max<int64_t>(*trim, 0)));
      return base::JoinStrings(r, "") + "...";
    }
    return x;
  };
  // Escaping comes before any link is inserted, so the tags added below are not escaped
  // themselves. This is also why brackets are looked for as &lt; and &gt; as well.
  std::string text = in.is_safe() ? in.as_string() : EscapeHTML(in.Str());
  if (auto err = CheckSize(text.size(), 48)) return Fail(err);
  // Words and the white space between them, kept.
  std::vector<std::string> words;
  {
    std::string cur;
    bool ws = false;
    for (std::string_view r : RuneViews(text)) {
      int size = 0;
      bool is_ws = base::IsSpaceRune(base::DecodeRune(r, &size)) || r == "\x1c" || r == "\x1d" || r == "\x1e" ||
                   r == "\x1f";
      // A change between white space and other characters closes the current piece. Pieces of
      // white space go through the same loop as words and come out unchanged, so the spacing is
      // preserved exactly.
      if (!cur.empty() && is_ws != ws) {
        words.push_back(std::move(cur));
        cur.clear();
      }
      ws = is_ws;
      cur += r;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
  }
  auto count = [](const std::string& h, const std::string& n) {
    size_t c = 0;
    for (size_t p = h.find(n); p != std::string::npos; p = h.find(n, p + n.size())) ++c;
    return c;
  };
  std::string out;
  for (auto& word : words) {
    std::string head, middle = word, tail;
    // Leading ( < &lt; and trailing ) > . , \n &gt; are not part of a link.
    while (true) {
      if (!middle.empty() && (middle[0] == '(' || middle[0] == '<')) {
        head += middle[0];
        middle.erase(0, 1);
      } else if (middle.starts_with("&lt;")) {
        head += "&lt;";
        middle.erase(0, 4);
      } else {
        break;
      }
    }
    while (true) {
      if (!middle.empty() && (middle.back() == ')' || middle.back() == '>' || middle.back() == '.' ||
                              middle.back() == ',' || middle.back() == '\n')) {
        tail.insert(0, 1, middle.back());
        middle.pop_back();
      } else if (middle.ends_with("&gt;")) {
        tail.insert(0, "&gt;");
        middle.resize(middle.size() - 4);
      } else {
        break;
      }
    }
    // Gives closing brackets back to a link that contains the opening ones. For "page_(x)." the
    // trimming leaves "page_(x" and ").", and one bracket returns, making "page_(x)" with "."
    // behind it.
    for (const auto& [open, close] :
         {std::pair<std::string, std::string>{"(", ")"}, {"<", ">"}, {"&lt;", "&gt;"}}) {
      size_t starts = count(middle, open);
      if (starts <= count(middle, close)) continue;
      // Moves no more closers than the tail holds, so the find below always succeeds.
      size_t moves = std::min(starts, count(tail, close));
      for (size_t k = 0; k < moves; ++k) {
        size_t end = tail.find(close) + close.size();
        middle += tail.substr(0, end);
        tail.erase(0, end);
      }
    }
    if (re2::RE2::FullMatch(middle, kHTTP)) {
      std::string href =
          middle.starts_with("https://") || middle.starts_with("http://") ? middle : "https://" + middle;
      middle = "<a href=\"" + href + "\"" + rel_attr + target_attr + ">" + trim_url(middle) + "</a>";
    } else if (middle.starts_with("mailto:") && re2::RE2::FullMatch(middle.substr(7), kEmail)) {
      // Mail links carry neither rel nor target, and the visible text omits the mailto: prefix.
      middle = "<a href=\"" + middle + "\">" + middle.substr(7) + "</a>";
    } else if (middle.find('@') != std::string::npos && !middle.starts_with("www.") && !middle.starts_with("@") &&
               middle.find(':') == std::string::npos && re2::RE2::FullMatch(middle, kEmail)) {
      middle = "<a href=\"mailto:" + middle + "\">" + middle + "</a>";
    } else {
      for (const auto& scheme : extra) {
        // A bare scheme is not linked. Once a link is made, middle begins with "<a", which no
        // scheme can match since schemes begin with a letter and end in a colon or slashes, so it
        // is not wrapped twice.
        if (middle != scheme && middle.starts_with(scheme)) {
          middle = "<a href=\"" + middle + "\"" + rel_attr + target_attr + ">" + middle + "</a>";
        }
      }
    }
    out += head + middle + tail;
  }
  if (auto err = CheckSize(out.size())) return Fail(err);
  return Value(std::move(out));
}

// groupby(attribute, default=None, case_sensitive=False): (grouper, list)
// pairs sorted by the grouper.
Result<Value> FGroupby(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("attribute", "default", "case_sensitive");
  const Value* attr = b.Get(0);
  if (!attr) return Fail(Errorf("%s: missing argument 'attribute'", what));
  const Value* dflt = b.Get(1);
  bool cs = BoolArg(b, 2, false);
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  auto key = [&](const Value& v, bool fold) -> Result<Value> {
    // A text attribute is followed as a dotted path; anything else, such as an integer, is used as
    // a single index or key.
    Result<Value> k = attr->is_string() ? AttrPath(v, attr->as_string()) : GetItem(v, *attr);
    if (!k) return k;
    // The default stands in before sorting, so items that lack the attribute form a group with
    // those that really have that value.
    if (k->is_undefined() && dflt && !dflt->is_none()) k = *dflt;
    if (fold && k->is_string()) return Value(Lower(k->as_string()));
    return k;
  };
  std::vector<std::pair<Value, Value>> keyed;
  for (auto& v : *items) {
    auto k = key(v, !cs);
    if (!k) return k;
    keyed.emplace_back(std::move(*k), v);
  }
  base::Error err;
  // Sorting brings equal keys together, which the grouping loop relies on. Because it is stable,
  // items within a group keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    if (err) return false;
    auto c = Compare(x.first, y.first);
    if (!c) {
      err = c.error();
      return false;
    }
    return *c < 0;
  });
  if (err) return Fail(err);
  List out;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    List group;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) group.push_back(keyed[j++].second);
    // When case is ignored the sort key is lower case, so the grouper is read again from the
    // group's first item in its own spelling: "NY" followed by "ny" is labelled "NY".
    auto grouper = cs ? Result<Value>(keyed[i].first) : key(group[0], false);
    if (!grouper) return grouper;
    out.push_back(Value::GroupTuple(*grouper, Value(std::move(group))));
    i = j;
  }
  return Value(std::move(out));
}

// ---- higher-order filters

// join under autoescape: with a safe item, the others are escaped and the
// result is safe.
Result<Value> HJoin(Applier& ap, const Value& in, const Args& args, const Kwargs& kwargs) {
  // The plain join runs first and also validates the arguments and the unescaped size. Its result
  // stands unless autoescape is on and some item is marked safe.
  auto r = FJoin("filter join", in, args, kwargs);
  if (!r || !ap.Autoescape()) return r;
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  // The binding is not checked again because FJoin has already accepted the same arguments with
  // the same parameter names.
  ArgBinder b("filter join", args, kwargs, {"d", "attribute"});
  auto attribute = OptStrArg(b, 1);
  bool any_safe = false;
  for (auto& v : *items) {
    if (attribute) {
      auto a = AttrPath(v, *attribute);
      if (!a) return a;
      v = *a;
    }
    any_safe = any_safe || v.is_safe();
  }
  if (!any_safe) return r;
  Value sep = b.GetOr(0, Value(""));
  // Applies to the separator too. A safe "<b>" and a plain "<" joined by a plain "&" give
  // "<b>&amp;&lt;".
  auto esc = [](const Value& v) { return v.is_safe() ? v.as_string() : EscapeHTML(v.Str()); };
  std::string out;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) out += esc(sep);
    out += esc((*items)[i]);
  }
  // Checked again because escaping can make the text longer than the size that FJoin tested.
  if (auto err = CheckSize(out.size())) return Fail(err);
  return Value::Safe(std::move(out));
}

Result<Value> Select(Applier& ap, const Value& in, const Args& args, bool want, bool by_attr, const char* what) {
  // A false value (none, an empty text) selects from nothing.
  if (!in.Truthy()) return Value(List{});
  // The arguments are consumed by position: an attribute path for the attr forms, then the test
  // name, then the test's own arguments. selectattr("age", "gt", 18) reads age, runs gt and passes
  // 18.
  size_t i = 0;
  std::string attribute;
  if (by_attr) {
    if (args.empty()) return Fail(Errorf("%s: missing attribute name", what));
    attribute = args[0].Str();
    i = 1;
  }
  std::string test;
  if (i < args.size()) test = args[i++].Str();
  Args test_args(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  List out;
  for (auto& v : *items) {
    Value x = v;
    if (by_attr) {
      auto a = AttrPath(v, attribute);
      if (!a) return a;
      x = *a;
    }
    bool ok;
    // Without a test name, or with an empty one, the value's truthiness decides.
    if (test.empty()) {
      ok = x.Truthy();
    } else {
      auto r = ap.CallTest(test, x, test_args);
      if (!r) return Fail(r.error());
      ok = *r;
    }
    // The original item is kept even when its attribute was tested. Rejecting is the same loop
    // with want set to false.
    if (ok == want) out.push_back(v);
  }
  return Value(std::move(out));
}

Result<Value> HMap(Applier& ap, const Value& in, const Args& args, const Kwargs& kwargs) {
  if (!in.Truthy()) return Value(List{});
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  std::optional<std::string> attribute;
  Value dflt;
  bool has_default = false;
  Kwargs rest;
  // The names attribute and default belong to map itself; other keywords are set aside for the
  // mapped filter.
  for (const auto& [k, v] : kwargs) {
    if (k == "attribute") {
      attribute = v.Str();
    } else if (k == "default") {
      dflt = v;
      has_default = true;
    } else {
      rest.emplace_back(k, v);
    }
  }
  List out;
  if (attribute) {
    // The attribute form calls no filter, so leftover arguments would have no effect and are
    // refused.
    if (!args.empty() || !rest.empty()) return Fail(NewError("map: unexpected arguments with attribute="));
    for (auto& v : *items) {
      auto a = AttrPath(v, *attribute);
      if (!a) return a;
      out.push_back(a->is_undefined() && has_default ? dflt : *a);
    }
    return Value(std::move(out));
  }
  if (args.empty()) return Fail(NewError("map requires a filter argument"));
  std::string name = args[0].Str();
  Args fargs(args.begin() + 1, args.end());
  for (auto& v : *items) {
    // The call goes through the Applier by name, and the first item that fails ends the whole map.
    auto r = ap.CallFilter(name, v, fargs, rest);
    if (!r) return r;
    out.push_back(std::move(*r));
  }
  return Value(std::move(out));
}

struct Builtin {
  const char* name;
  FilterFn fn;
};

// Aliases such as count and length, d and default, or e and escape share one function. Filters
// that need an Applier are registered separately in AddBuiltinFilters.
const Builtin kBuiltins[] = {
    {"abs", FAbs},         {"attr", FAttr},         {"batch", FBatch},       {"capitalize", FCapitalize},
    {"center", FCenter},   {"count", FLength},      {"d", FDefault},         {"default", FDefault},
    {"dictsort", FDictsort}, {"e", FEscape},        {"escape", FEscape},     {"first", FFirst},
    {"float", FFloat},     {"forceescape", FForceEscape}, {"format", FFormat}, {"indent", FIndent},
    {"filesizeformat", FFilesizeformat}, {"slice", FSlice}, {"striptags", FStriptags}, {"wordwrap", FWordwrap},
    {"random", FRandom},
    {"int", FInt},         {"items", FItems},       {"groupby", FGroupby},   {"last", FLast},
    {"length", FLength},   {"list", FList},         {"lower", FLower},       {"max", FMax},
    {"min", FMin},         {"pprint", FPprint},     {"replace", FReplace},   {"reverse", FReverse},
    {"round", FRound},     {"safe", FSafe},         {"sort", FSort},         {"string", FString},
    {"sum", FSum},         {"title", FTitle},       {"tojson", FToJSON},     {"trim", FTrim},
    {"truncate", FTruncate}, {"unique", FUnique},   {"upper", FUpper},       {"urlencode", FUrlencode},
    {"wordcount", FWordcount},
};

}  // namespace

// Fills fn for plain filters and hfn for those that take an Applier, replacing entries of the same
// name. The label is built from the registered name and captured by value, so messages show the
// alias used and the closures do not depend on the loop's variables.
void AddBuiltinFilters(std::map<std::string, FilterEntry, std::less<>>* table) {
  for (const auto& bi : kBuiltins) {
    FilterFn fn = bi.fn;
    std::string what = std::string("filter ") + bi.name;
    FilterEntry e;
    e.fn = [fn, what](const Value& in, const Args& args, const Kwargs& kwargs) { return fn(what, in, args, kwargs); };
    (*table)[bi.name] = std::move(e);
  }
  auto higher = [table](const char* name, HigherOrderFilter h) {
    FilterEntry e;
    e.hfn = std::move(h);
    (*table)[name] = std::move(e);
  };
  higher("map", HMap);
  higher("join", HJoin);
  // Markup under autoescape.
  for (auto [name, fn] : {std::pair<const char*, FilterFn>{"xmlattr", FXmlattr}, {"urlize", FUrlize}}) {
    std::string what = std::string("filter ") + name;
    higher(name, [fn, what](Applier& ap, const Value& in, const Args& a, const Kwargs& k) -> Result<Value> {
      auto r = fn(what, in, a, k);
      // Under autoescape the generated markup is marked safe, since escaping it again would show
      // the tags as text. Otherwise the plain text is returned unchanged.
      if (r && ap.Autoescape()) return Value::Safe(r->Str());
      return r;
    });
  }
  // The four selection filters share Select and differ only in two flags: whether passing items
  // are kept, and whether an attribute is tested. Keyword arguments are ignored.
  higher("select", [](Applier& ap, const Value& in, const Args& a, const Kwargs&) {
    return Select(ap, in, a, true, false, "select");
  });
  higher("reject", [](Applier& ap, const Value& in, const Args& a, const Kwargs&) {
    return Select(ap, in, a, false, false, "reject");
  });
  higher("selectattr", [](Applier& ap, const Value& in, const Args& a, const Kwargs&) {
    return Select(ap, in, a, true, true, "selectattr");
  });
  higher("rejectattr", [](Applier& ap, const Value& in, const Args& a, const Kwargs&) {
    return Select(ap, in, a, false, true, "rejectattr");
  });
}

Result<Value> AttrPath(const Value& obj, std::string_view path) {
  Value cur = obj;
  for (const auto& part : base::Split(path, ".")) {
    Value key(part);
    // Parts made only of digits become integer keys, so "users.0.name" indexes a list. A number
    // that ParseInt refuses stays a text key.
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return base::IsASCIIDigit(c); })) {
      if (auto n = base::ParseInt(part)) key = Value(*n);
    }
    // An undefined value ends the walk and is returned itself, so a path through a missing
    // attribute gives undefined instead of a failure.
    if (cur.is_undefined()) return cur;
    auto next = GetItem(cur, key);
    if (!next) return next;
    cur = *next;
  }
  return cur;
}

Result<bool> RunTest(std::string_view name, const Value& v, const Args& args,
                     const std::function<bool(std::string_view)>& has_filter) {
  // Fetches the argument only for tests that need one, so a missing argument fails there while
  // tests without arguments never ask for it.
  auto arg = [&](size_t i) -> Result<Value> {
    if (i >= args.size()) return Fail(Errorf("test '%s' requires an argument", name));
    return args[i];
  };
  if (args.size() > 1) return Fail(Errorf("test '%s' takes at most one argument", name));
  if (name == "defined") return !v.is_undefined();
  if (name == "undefined") return v.is_undefined();
  if (name == "none") return v.is_none();
  if (name == "boolean") return v.is_bool();
  if (name == "false") return v.is_bool() && !v.as_bool();
  if (name == "true") return v.is_bool() && v.as_bool();
  if (name == "integer") return v.is_int();
  if (name == "float") return v.is_float();
  if (name == "number") return IsNumeric(v);
  if (name == "string") return v.is_string();
  if (name == "mapping") return v.is_dict();
  // Undefined counts as iterable, but the sequence test below excludes it.
  if (name == "iterable") return v.is_list() || v.is_dict() || v.is_string() || v.is_undefined();
  if (name == "sequence") return v.is_list() || v.is_dict() || v.is_string();
  if (name == "callable") return v.is_callable();
  if (name == "escaped") return v.is_safe();
  if (name == "lower" || name == "upper") {
    std::string s = v.Str();
    return name == "lower" ? IsLowerText(s) : IsUpperText(s);
  }
  if (name == "even" || name == "odd" || name == "divisibleby") {
    // value % 2 == 1, value % 2 == 0, value % n == 0, as Python computes them.
    Value d(static_cast<int64_t>(2));
    if (name == "divisibleby") {
      auto a = arg(0);
      if (!a) return Fail(a.error());
      d = *a;
    }
    auto r = BinaryOp("%", v, d, 0);
    if (!r) return Fail(r.error());
    // A remainder operation can succeed with something other than a number; the test is then false
    // rather than an error.
    if (!IsNumeric(*r)) return false;
    return *r == Value(static_cast<int64_t>(name == "odd" ? 1 : 0));
  }
  if (name == "sameas") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    // Different kinds are never the same, even when equality might hold between them.
    if (v.kind() != a->kind()) return false;
    // Lists and dicts are compared by the address of their storage, so two separate lists with
    // equal contents are not the same.
    if (v.is_list()) return &v.as_list() == &a->as_list();
    if (v.is_dict()) return &v.as_dict() == &a->as_dict();
    if (v.is_float()) return v.as_float() == a->as_float();
    return v == *a;
  }
  if (name == "eq" || name == "equalto" || name == "==") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    return v == *a;
  }
  if (name == "ne" || name == "!=") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    return !(v == *a);
  }
  if (name == "lt" || name == "lessthan" || name == "<" || name == "le" || name == "<=" || name == "gt" ||
      name == "greaterthan" || name == ">" || name == "ge" || name == ">=") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    auto c = Compare(v, *a);
    if (!c) return Fail(c.error());
    if (name == "lt" || name == "lessthan" || name == "<") return *c < 0;
    if (name == "le" || name == "<=") return *c <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">") return *c > 0;
    // Only ge and its symbol are left at this point, as the other names have returned above.
    return *c >= 0;
  }
  if (name == "in") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    // The operands swap places: the tested value is the member, and the argument is the container
    // searched.
    return Contains(*a, v);
  }
  // The callback may be empty, in which case no filter is known and the answer is false.
  if (name == "filter") return v.is_string() && has_filter && has_filter(v.as_string());
  if (name == "test") return v.is_string() && IsKnownTest(v.as_string());
  return Fail(Errorf("no test named '%s'", name));
}

}  // namespace kpz::tmpl::internal
