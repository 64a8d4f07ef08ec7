#include "template/filters.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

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
  if (!case_sensitive && k.is_string()) return Value(Lower(k.as_string()));
  return k;
}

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
  bool start = true;
  for (const auto& r : Runes(s)) {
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

std::string UrlQuote(std::string_view s, bool for_qs) {
  std::string out;
  static const char* kHex = "0123456789ABCDEF";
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
  int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(x);
  std::fesetround(saved);
  return r;
}

std::string HTMLSafeJSON(const nlohmann::json& j, int indent) {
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

// ---- ordinary filters

using FilterFn = Result<Value> (*)(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs);

Result<Value> FAbs(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  if (in.is_int() || in.is_bool()) {
    int64_t i = in.is_bool() ? (in.as_bool() ? 1 : 0) : in.as_int();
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
    auto m = GetAttr(Value(Dict()), *n);
    if (m && m->is_callable()) return GetAttr(in, *n);
    return Value::Undefined(base::Sprintf("'dict object' has no attribute %s", Q(*n)));
  }
  return GetAttr(in, *n);
}

Result<Value> FBatch(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("linecount", "fill_with");
  int64_t n = IntArg(b, 0, 0);
  if (n <= 0) return Fail(Errorf("%s: linecount must be positive", what));
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  List out, cur;
  for (auto& v : *items) {
    cur.push_back(v);
    if (static_cast<int64_t>(cur.size()) == n) {
      out.emplace_back(std::move(cur));
      cur.clear();
    }
  }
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
  return Value(Capitalize(in.Str()));
}

Result<Value> FCenter(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("width");
  int64_t width = IntArg(b, 0, 80);
  std::string s = in.Str();
  int64_t len = static_cast<int64_t>(RuneCount(s));
  if (width <= len) return Value(s);
  int64_t total = width - len;
  // Python's str.center: the extra space goes left when both are odd.
  int64_t left = total / 2 + (total & width & 1);
  return Value(std::string(static_cast<size_t>(left), ' ') + s +
               std::string(static_cast<size_t>(total - left), ' '));
}

Result<Value> FDefault(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("default_value", "boolean");
  bool boolean = BoolArg(b, 1, false);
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
  return Value(HTMLEscape(in.Str()));
}

Result<Value> FFirst(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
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
  return b.GetOr(0, Value(0.0));
}

Result<Value> FInt(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("default", "base");
  int64_t base = IntArg(b, 1, 10);
  if (base < 2 || base > 36) return Fail(NewError("int() base must be >= 2 and <= 36"));
  if (in.is_string()) {
    if (auto n = ToInt(in, static_cast<int>(base))) return Value(*n);
    if (base == 10) {
      if (auto f = ToFloat(in)) {
        if (auto n = ToInt(Value(*f))) return Value(*n);
      }
    }
    return b.GetOr(0, Value(static_cast<int64_t>(0)));
  }
  if (auto n = ToInt(in)) return Value(*n);
  return b.GetOr(0, Value(static_cast<int64_t>(0)));
}

Result<Value> FFormat(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  (void)what;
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

Result<Value> FIndent(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("width", "first", "blank");
  std::string indention;
  if (const Value* w = b.Get(0); w && w->is_string()) {
    indention = w->as_string();
  } else {
    indention = std::string(static_cast<size_t>(std::clamp<int64_t>(IntArg(b, 0, 4), 0, 1000)), ' ');
  }
  bool first = BoolArg(b, 1, false);
  bool blank = BoolArg(b, 2, false);
  std::string s = in.Str() + "\n";
  auto lines = SplitLines(s);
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
        if (!lines[i].empty()) rv += indention;
      }
      rv += lines[i];
    }
  }
  if (first) rv = indention + rv;
  return Value(std::move(rv));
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
  std::string out;
  for (size_t i = 0; i < items->size(); ++i) {
    Value v = (*items)[i];
    if (attribute) {
      auto a = AttrPath(v, *attribute);
      if (!a) return Fail(a.error());
      v = *a;
    }
    if (i) out += sep;
    out += v.Str();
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
  return Value(Lower(in.Str()));
}

Result<Value> FUpper(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Value(Upper(in.Str()));
}

Result<Value> MinMax(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs, bool max) {
  BIND("case_sensitive", "attribute");
  bool cs = BoolArg(b, 0, false);
  auto attribute = OptStrArg(b, 1);
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  if (items->empty()) return Value::Undefined("No aggregated item, sequence was empty.");
  const Value* best = &(*items)[0];
  auto best_key = KeyOf(*best, attribute, cs);
  if (!best_key) return best_key;
  for (size_t i = 1; i < items->size(); ++i) {
    auto k = KeyOf((*items)[i], attribute, cs);
    if (!k) return k;
    auto c = Compare(*k, *best_key);
    if (!c) return Fail(c.error());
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

Result<Value> FPprint(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Value(in.Repr());
}

Result<Value> FReplace(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("old", "new", "count");
  const Value* o = b.Get(0);
  const Value* n = b.Get(1);
  if (!o || !n) return Fail(Errorf("%s: missing argument", what));
  return Value(ReplacePy(in.Str(), o->Str(), n->Str(), IntArg(b, 2, -1)));
}

Result<Value> FReverse(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  if (in.is_string()) {
    auto r = Runes(in.as_string());
    std::reverse(r.begin(), r.end());
    return Value(base::JoinStrings(r, ""));
  }
  auto items = Iterate(in);
  if (!items) return Fail(Errorf("argument must be iterable"));
  std::reverse(items->begin(), items->end());
  return Value(std::move(*items));
}

Result<Value> FRound(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("precision", "method");
  int64_t precision = IntArg(b, 0, 0);
  std::string method = b.GetOr(1, Value("common")).Str();
  if (method != "common" && method != "ceil" && method != "floor") {
    return Fail(NewError("method must be 'common', 'ceil' or 'floor'"));
  }
  if (!IsNumeric(in)) {
    if (in.is_undefined()) return Fail(UndefinedError(in));
    return Fail(Errorf("type %s doesn't define __round__ method", in.TypeName()));
  }
  if (method == "common" && (in.is_int() || in.is_bool()) && precision >= 0) return in;
  double x = in.AsNumber();
  double scale = std::pow(10.0, static_cast<double>(std::clamp<int64_t>(precision, -308, 308)));
  double y = x * scale;
  if (method == "ceil") {
    y = std::ceil(y);
  } else if (method == "floor") {
    y = std::floor(y);
  } else {
    y = RoundHalfEven(y);
  }
  return Value(y / scale);
}

Result<Value> FSafe(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Value(in.Str());
}

Result<Value> FSort(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("reverse", "case_sensitive", "attribute");
  bool reverse = BoolArg(b, 0, false);
  bool cs = BoolArg(b, 1, false);
  auto attribute = OptStrArg(b, 2);
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  std::vector<std::pair<Value, Value>> keyed;
  for (auto& v : *items) {
    auto k = KeyOf(v, attribute, cs);
    if (!k) return k;
    keyed.emplace_back(std::move(*k), v);
  }
  base::Error err;
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    if (err) return false;
    auto c = Compare(x.first, y.first);
    if (!c) {
      err = c.error();
      return false;
    }
    return reverse ? *c > 0 : *c < 0;
  });
  if (err) return Fail(err);
  List out;
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  return Value(std::move(out));
}

Result<Value> FString(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  return Value(in.Str());
}

Result<Value> FSum(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("attribute", "start");
  auto attribute = OptStrArg(b, 0);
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
  return Value(JinjaTitle(in.Str()));
}

Result<Value> FToJSON(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("indent");
  auto j = ToJSON(in);
  if (!j) return Fail(j.error());
  int indent = -1;
  if (const Value* v = b.Get(0); v && !v->is_none()) indent = static_cast<int>(std::clamp<int64_t>(IntArg(b, 0, 0), 0, 64));
  return Value(HTMLSafeJSON(*j, indent));
}

Result<Value> FTrim(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("chars");
  return Value(Strip(in.Str(), OptStrArg(b, 0), true, true));
}

Result<Value> FTruncate(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND("length", "killwords", "end", "leeway");
  std::string s = in.Str();
  int64_t length = IntArg(b, 0, 255);
  bool killwords = BoolArg(b, 1, false);
  std::string end = b.GetOr(2, Value("...")).Str();
  int64_t leeway = IntArg(b, 3, 5);
  int64_t endlen = static_cast<int64_t>(RuneCount(end));
  if (length < endlen) return Fail(Errorf("expected length >= %d, got %d", endlen, length));
  if (leeway < 0) return Fail(Errorf("expected leeway >= 0, got %d", leeway));
  auto runes = Runes(s);
  int64_t n = static_cast<int64_t>(runes.size());
  if (n <= length + leeway) return Value(s);
  std::string head;
  for (int64_t i = 0; i < length - endlen; ++i) head += runes[static_cast<size_t>(i)];
  if (killwords) return Value(head + end);
  size_t sp = head.rfind(' ');
  if (sp != std::string::npos) head = head.substr(0, sp);
  return Value(head + end);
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
    if (std::find(seen.begin(), seen.end(), *k) != seen.end()) continue;
    seen.push_back(*k);
    out.push_back(v);
  }
  return Value(std::move(out));
}

Result<Value> FUrlencode(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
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
    if (!out.empty()) out += "&";
    out += UrlQuote(p.as_list()[0].Str(), true) + "=" + UrlQuote(p.as_list()[1].Str(), true);
  }
  return Value(std::move(out));
}

Result<Value> FWordcount(const std::string& what, const Value& in, const Args& args, const Kwargs& kwargs) {
  BIND();
  int64_t n = 0;
  bool in_word = false;
  for (const auto& r : Runes(in.Str())) {
    bool word = r.size() > 1 || base::IsASCIIAlnum(r[0]) || r[0] == '_';
    if (r.size() > 1) {
      int size = 0;
      char32_t c = base::DecodeRune(r, &size);
      word = !base::IsSpaceRune(c) && base::IsPrintRune(c);
    }
    if (word && !in_word) ++n;
    in_word = word;
  }
  return Value(n);
}

// ---- higher-order filters

Result<Value> Select(Applier& ap, const Value& in, const Args& args, bool want, bool by_attr, const char* what) {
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
    if (test.empty()) {
      ok = x.Truthy();
    } else {
      auto r = ap.CallTest(test, x, test_args);
      if (!r) return Fail(r.error());
      ok = *r;
    }
    if (ok == want) out.push_back(v);
  }
  return Value(std::move(out));
}

Result<Value> HMap(Applier& ap, const Value& in, const Args& args, const Kwargs& kwargs) {
  auto items = Iterate(in);
  if (!items) return Fail(items.error());
  std::optional<std::string> attribute;
  Value dflt;
  bool has_default = false;
  Kwargs rest;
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

const Builtin kBuiltins[] = {
    {"abs", FAbs},         {"attr", FAttr},         {"batch", FBatch},       {"capitalize", FCapitalize},
    {"center", FCenter},   {"count", FLength},      {"d", FDefault},         {"default", FDefault},
    {"dictsort", FDictsort}, {"e", FEscape},        {"escape", FEscape},     {"first", FFirst},
    {"float", FFloat},     {"forceescape", FEscape}, {"format", FFormat},    {"indent", FIndent},
    {"int", FInt},         {"items", FItems},       {"join", FJoin},         {"last", FLast},
    {"length", FLength},   {"list", FList},         {"lower", FLower},       {"max", FMax},
    {"min", FMin},         {"pprint", FPprint},     {"replace", FReplace},   {"reverse", FReverse},
    {"round", FRound},     {"safe", FSafe},         {"sort", FSort},         {"string", FString},
    {"sum", FSum},         {"title", FTitle},       {"tojson", FToJSON},     {"trim", FTrim},
    {"truncate", FTruncate}, {"unique", FUnique},   {"upper", FUpper},       {"urlencode", FUrlencode},
    {"wordcount", FWordcount},
};

}  // namespace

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
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return base::IsASCIIDigit(c); })) {
      if (auto n = base::ParseInt(part)) key = Value(*n);
    }
    if (cur.is_undefined()) return cur;
    auto next = GetItem(cur, key);
    if (!next) return next;
    cur = *next;
  }
  return cur;
}

std::string HTMLEscape(std::string_view s) {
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

Result<bool> RunTest(std::string_view name, const Value& v, const Args& args,
                     const std::function<bool(std::string_view)>& has_filter) {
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
  if (name == "iterable") return v.is_list() || v.is_dict() || v.is_string() || v.is_undefined();
  if (name == "sequence") return v.is_list() || v.is_dict() || v.is_string();
  if (name == "callable") return v.is_callable();
  if (name == "escaped") return false;
  if (name == "lower" || name == "upper") {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    return name == "lower" ? Lower(s) == s : Upper(s) == s;
  }
  if (name == "even" || name == "odd" || name == "divisibleby") {
    Value d(static_cast<int64_t>(2));
    if (name == "divisibleby") {
      auto a = arg(0);
      if (!a) return Fail(a.error());
      d = *a;
    }
    auto r = BinaryOp("%", v, d, 0);
    if (!r) return Fail(r.error());
    bool zero = r->AsNumber() == 0;
    return name == "odd" ? !zero : zero;
  }
  if (name == "sameas") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    if (v.kind() != a->kind()) return false;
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
    return *c >= 0;
  }
  if (name == "in") {
    auto a = arg(0);
    if (!a) return Fail(a.error());
    return Contains(*a, v);
  }
  if (name == "filter") return v.is_string() && has_filter && has_filter(v.as_string());
  if (name == "test") return v.is_string() && IsKnownTest(v.as_string());
  return Fail(Errorf("no test named '%s'", name));
}

}  // namespace kpz::tmpl::internal
