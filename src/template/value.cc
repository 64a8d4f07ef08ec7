/*
 * Implements a dynamically typed template value: one kind tag selects which member holds the data,
 * and flags mark variants such as tuples and namespaces within a kind. JSON input is converted
 * recursively into these values, which can then be tested, compared, printed or written back out
 * as JSON. Lists, dicts, strings and functions sit behind shared pointers, so a container can end
 * up inside itself, and the recursive walks are bounded by depth limits or a stack of open
 * containers. Dict keeps its entries in insertion order beside an index from key to position, and
 * the two must always change together.
 */
#include "template/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace kpz::tmpl {

// Setting an existing key replaces the value in place, so the key keeps its original position in
// the iteration order. A new key goes to the end.
void Dict::Set(std::string key, Value value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The current size is the slot the new entry is about to take, so this must run before the entry
  // is appended. It also has to copy the key, because the next line moves it away.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

// Returns null for a missing key. The pointer leads into entries_, so don't hold it across a later
// Set or Erase.
const Value* Dict::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Removal costs time linear in the size of the dict, since later entries shift down and their
// index positions must follow. Returns false, changing nothing, if the key is absent.
bool Dict::Erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // Read the position before erasing, because the iterator is invalid afterwards.
  size_t pos = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Every entry behind the removed one moved down by one. With a, b, c at 0, 1, 2, erasing b
  // leaves a at 0 and turns c's 2 into 1.
  for (auto& [k, i] : index_) {
    if (i > pos) --i;
  }
  return true;
}

// The kind is left as a fresh Value has it, and the hint shares the string member. Str() does not
// print the hint; it yields an empty string for an undefined value.
Value Value::Undefined(std::string hint) {
  Value v;
  v.s_ = std::make_shared<std::string>(std::move(hint));
  return v;
}

Value Value::None() {
  Value v;
  v.kind_ = Kind::kNone;
  return v;
}

Value::Value(bool b) : kind_(Kind::kBool), b_(b) {}
Value::Value(int64_t v) : kind_(Kind::kInt), i_(v) {}
Value::Value(double v) : kind_(Kind::kFloat), d_(v) {}
Value::Value(std::string s) : kind_(Kind::kString), s_(std::make_shared<std::string>(std::move(s))) {}
Value::Value(List l) : kind_(Kind::kList), list_(std::make_shared<List>(std::move(l))) {}
Value::Value(Dict d) : kind_(Kind::kDict), dict_(std::make_shared<Dict>(std::move(d))) {}

// A tuple is a kList value with a flag, so code that switches on the kind handles it as a list
// unless it checks tuple_. Printing, TypeName and equality do check it.
Value Value::Tuple(List items) {
  Value v(std::move(items));
  v.tuple_ = true;
  return v;
}

// Builds a two-element tuple, grouper first and list second, and marks it with a further flag; it
// still prints and compares as a plain tuple.
Value Value::GroupTuple(Value grouper, Value list) {
  Value v = Tuple({std::move(grouper), std::move(list)});
  v.group_ = true;
  return v;
}

// The name is kept in the string member and is what Str() prints. Equality looks at the shared
// function pointer instead, so two callables made separately differ even under the same name.
Value Value::Callable(std::string name, Function f) {
  Value v;
  v.kind_ = Kind::kCallable;
  v.s_ = std::make_shared<std::string>(std::move(name));
  v.fn_ = std::make_shared<Function>(std::move(f));
  return v;
}

Value Value::Namespace(Dict d) {
  Value v(std::move(d));
  v.namespace_ = true;
  return v;
}

// The value stays a kString, so printing, comparing and JSON encoding here treat it like any other
// string; only the flag tells it apart.
Value Value::Safe(std::string s) {
  Value v(std::move(s));
  v.safe_ = true;
  return v;
}

Value Value::FromObject(std::shared_ptr<const tmpl::Object> o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.obj_ = std::move(o);
  return v;
}

// Dereferences obj_ unchecked, so call it only on a value of kind kObject.
bool Value::ObjectCallable() const { return obj_->Callable(); }

std::string Object::Str() const { return "<" + TypeName() + " object>"; }

// By default an unknown attribute is a successful result holding an undefined value, not an error.
// Call below, in contrast, fails by default.
base::Result<Value> Object::GetAttr(const std::string& name) const {
  return Value::Undefined(base::Sprintf("'%s object' has no attribute '%s'", TypeName(), name));
}

base::Result<Value> Object::Call(const std::vector<Value>&, const Kwargs&) const {
  return base::Fail(base::Errorf("'%s' object is not callable", TypeName()));
}

namespace {

// A template so that both the sorted and the insertion-ordered JSON types share one conversion.
// Dict entries follow the iteration order of the source, so the two can give differently ordered
// dicts for the same text.
template <class J>
base::Result<Value> FromJSONImpl(const J& j, int depth) {
  // The root is at depth 0, so a value at exactly kMaxDataDepth is still accepted. The check
  // bounds the recursion on deeply nested input.
  if (depth > Value::kMaxDataDepth) {
    return base::Fail(base::Errorf("data is nested deeper than %d levels", Value::kMaxDataDepth));
  }
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::None();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      // Values up to 9223372036854775807 stay exact integers. From 9223372036854775808 on they no
      // longer fit int64_t and become doubles, which may round them.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) {
        auto v = FromJSONImpl(e, depth + 1);
        // The first failure in a nested element is passed straight up, and the partly built
        // container is dropped.
        if (!v) return v;
        l.push_back(std::move(*v));
      }
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Dict d;
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = FromJSONImpl(it.value(), depth + 1);
        if (!v) return v;
        d.Set(it.key(), std::move(*v));
      }
      return Value(std::move(d));
    }
    // These have no counterpart among the value kinds and fall through to None.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return Value::None();
}

}  // namespace

base::Result<Value> Value::FromJSON(const nlohmann::json& j) { return FromJSONImpl(j, 0); }
base::Result<Value> Value::FromJSON(const nlohmann::ordered_json& j) { return FromJSONImpl(j, 0); }

bool Value::Truthy() const {
  switch (kind_) {
    case Kind::kUndefined:
    case Kind::kNone:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    // NaN compares unequal to zero, so it counts as true.
    case Kind::kFloat:
      return d_ != 0;
    case Kind::kString:
      return !s_->empty();
    case Kind::kList:
      return !list_->empty();
    case Kind::kDict:
      return !dict_->empty();
    case Kind::kCallable:
    case Kind::kObject:
      return true;
  }
  return false;
}

// Kinds that are not numeric give 0 rather than an error, so check the kind first where that
// matters. Integers beyond 2^53 may be rounded.
double Value::AsNumber() const {
  switch (kind_) {
    case Kind::kBool:
      return b_ ? 1 : 0;
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kFloat:
      return d_;
    default:
      return 0;
  }
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kUndefined:
      return "Undefined";
    case Kind::kNone:
      return "NoneType";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "str";
    case Kind::kList:
      return tuple_ ? "tuple" : "list";
    case Kind::kDict:
      return namespace_ ? "Namespace" : "dict";
    case Kind::kCallable:
      return "function";
    case Kind::kObject:
      return obj_->TypeName();
  }
  return "object";
}

// Prints the shortest digits that read back as the same double, always with a decimal point or an
// exponent so the text can't be mistaken for an integer. NaN and infinities must leave early,
// because the parsing below relies on finding an exponent.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]D[.DDD]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // Positional notation covers exponents -4 to 15. So 0.0001 stays as it is, 0.00001 becomes
  // 1e-05, and 1e16 becomes 1e+16.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // The exponent counts the zeros after the point, less one: 0.00012 is 1.2e-04, so three
      // zeros precede the digits 12.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // Number of digits before the point. 1234.5 arrives as 1.2345e+03, giving four, so 12345
      // splits into 1234 and 5. For 100 the only digit is 1, and two zeros pad it to 100.0.
      size_t intlen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intlen) {
        out += digits;
        out.append(intlen - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, intlen);
        out += ".";
        out += digits.substr(intlen);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += ".";
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1.5e-07.
  if (a < 10) out += "0";
  out += std::to_string(a);
  return out;
}

namespace {

// "\\x" + two digits, "\\u" + four or "\\U" + eight, lower-case hex.
void AppendEscape(std::string* out, char kind, uint32_t cp, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('\\');
  out->push_back(kind);
  // Takes the hex digits from the most significant down, so 0x7f with two digits gives 7 and then
  // f.
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(cp >> (4 * i)) & 15]);
}

// Single quotes are the default. Double quotes are used only when the text has a single quote and
// no double one, so it's needs no escaping; with both present, the single quotes are escaped.
std::string ReprString(const std::string& s) {
  char q = '\'';
  if (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) q = '"';
  std::string out(1, q);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += q;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      AppendEscape(&out, 'x', c, 2);
    } else if (c >= 0x80) {
      int size = 0;
      char32_t r = base::DecodeRune(std::string_view(s).substr(i), &size);
      // An error rune of size 1 marks a byte that is not valid UTF-8, and that raw byte is
      // escaped. A genuine U+FFFD in the text takes three bytes and so isn't caught here.
      if (r == base::kRuneError && size == 1) {
        AppendEscape(&out, 'x', c, 2);
      } else if (!base::IsPrintRune(r)) {
        if (r <= 0xff) {
          AppendEscape(&out, 'x', r, 2);
        } else if (r <= 0xffff) {
          AppendEscape(&out, 'u', r, 4);
        } else {
          AppendEscape(&out, 'U', r, 8);
        }
      } else {
        out.append(s, i, static_cast<size_t>(size));
      }
      // Steps over the whole sequence and skips the single-byte increment below. The loop only
      // advances if DecodeRune reports a size of at least 1.
      i += static_cast<size_t>(size);
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += q;
  return out;
}

}  // namespace

// Printing and comparing stop descending here, so that a list that holds
// itself cannot recurse without end.
constexpr int kMaxPrintDepth = 256;

std::string Value::Str() const { return StrAt(0); }

std::string Value::StrAt(int depth) const {
  // Only containers are cut off, since scalars don't recurse; a scalar just past the limit still
  // prints in full.
  if (depth > kMaxPrintDepth && (kind_ == Kind::kList || kind_ == Kind::kDict)) {
    return kind_ == Kind::kList ? "[...]" : "{...}";
  }
  switch (kind_) {
    case Kind::kUndefined:
      return "";
    case Kind::kNone:
      return "None";
    case Kind::kBool:
      return b_ ? "True" : "False";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kFloat:
      return FormatFloat(d_);
    case Kind::kString:
      return *s_;
    case Kind::kList: {
      std::string out = tuple_ ? "(" : "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i) out += ", ";
        // Elements print in their Repr form, so strings inside a container are quoted while a
        // string printed by itself is not.
        out += (*list_)[i].ReprAt(depth + 1);
      }
      // A one-element tuple needs the trailing comma, as in (1,), to differ from a parenthesised
      // value. An empty tuple prints as ().
      if (tuple_ && list_->size() == 1) out += ",";
      out += tuple_ ? ")" : "]";
      return out;
    }
    case Kind::kDict: {
      std::string out = namespace_ ? "<Namespace {" : "{";
      bool first = true;
      for (const auto& [k, v] : dict_->entries()) {
        if (!first) out += ", ";
        first = false;
        out += ReprString(k);
        out += ": ";
        out += v.ReprAt(depth + 1);
      }
      out += namespace_ ? "}>" : "}";
      return out;
    }
    case Kind::kCallable:
      return "<function " + *s_ + ">";
    case Kind::kObject:
      return obj_->Str();
  }
  return "";
}

std::string Value::Repr() const { return ReprAt(0); }

// Differs from StrAt only for strings, which are quoted and escaped, and for undefined values,
// which would otherwise print as nothing. Depth is passed on so nested containers share one limit.
std::string Value::ReprAt(int depth) const {
  if (kind_ == Kind::kString) return ReprString(*s_);
  if (kind_ == Kind::kUndefined) return "Undefined";
  return StrAt(depth);
}

bool operator==(const Value& a, const Value& b) { return Value::EqualAt(a, b, 0); }

bool Value::EqualAt(const Value& a, const Value& b, int depth) {
  using K = Value::Kind;
  // Beyond the limit values count as unequal, which ends the comparison of two distinct
  // self-containing structures.
  if (depth > kMaxPrintDepth) return false;
  auto numeric = [](K k) { return k == K::kBool || k == K::kInt || k == K::kFloat; };
  // Numbers compare across kinds, so True equals 1 and 1 equals 1.0. This must come before the
  // kind check, which would reject such pairs.
  if (numeric(a.kind_) && numeric(b.kind_)) {
    // Without a float involved the comparison stays in int64_t, because going through double could
    // make 9007199254740992 and 9007199254740993 look equal.
    if (a.kind_ != K::kFloat && b.kind_ != K::kFloat) {
      int64_t x = a.kind_ == K::kBool ? (a.b_ ? 1 : 0) : a.i_;
      int64_t y = b.kind_ == K::kBool ? (b.b_ ? 1 : 0) : b.i_;
      return x == y;
    }
    return a.AsNumber() == b.AsNumber();
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::kUndefined:
    case K::kNone:
      return true;
    case K::kString:
      return *a.s_ == *b.s_;
    case K::kList: {
      if (a.tuple_ != b.tuple_) return false;
      // The same shared list equals itself without a walk, which also settles a list that contains
      // itself. A NaN inside does not make it unequal to itself.
      if (a.list_ == b.list_) return true;
      if (a.list_->size() != b.list_->size()) return false;
      for (size_t i = 0; i < a.list_->size(); ++i) {
        if (!EqualAt((*a.list_)[i], (*b.list_)[i], depth + 1)) return false;
      }
      return true;
    }
    case K::kDict: {
      if (a.dict_ == b.dict_) return true;
      // With equal sizes and unique keys, finding each key of one dict in the other is enough.
      // Entry order plays no part, nor does the namespace flag.
      if (a.dict_->size() != b.dict_->size()) return false;
      for (const auto& [k, v] : a.dict_->entries()) {
        const Value* o = b.dict_->Find(k);
        if (!o || !EqualAt(v, *o, depth + 1)) return false;
      }
      return true;
    }
    case K::kCallable:
      return a.fn_ == b.fn_;
    case K::kObject:
      return a.obj_ == b.obj_;
    default:
      return false;
  }
}

namespace {

// Nesting that JSON encoding descends before it gives up (a deep but
// acyclic value); a real cycle is found by the stack of open containers.
constexpr int kMaxJSONDepth = 1000;

void AppendJSONString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      int size = 0;
      char32_t r = base::DecodeRune(s.substr(i), &size);
      if (r == base::kRuneError && size == 1) {
        out->append("\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
      } else if (r == 0x2028 || r == 0x2029) {
        out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(s.substr(i, static_cast<size_t>(size)));
      }
      i += static_cast<size_t>(size);
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

// Appends one value to a caller-owned string, recursing through containers. A null error means
// success; after a failure the string holds a partial document and should be discarded.
class JSONWriter {
 public:
  explicit JSONWriter(std::string* out) : out_(out) {}

  base::Error Write(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::kUndefined:
        return base::NewError("json: unsupported type: Undefined");
      case K::kCallable:
        return base::NewError("json: unsupported type: function");
      case K::kObject:
        return base::Errorf("json: unsupported type: %s", v.TypeName());
      case K::kNone:
        out_->append("null");
        return nullptr;
      case K::kBool:
        out_->append(v.as_bool() ? "true" : "false");
        return nullptr;
      case K::kInt:
        out_->append(std::to_string(v.as_int()));
        return nullptr;
      case K::kFloat: {
        double d = v.as_float();
        if (std::isnan(d)) return base::NewError("json: unsupported value: NaN");
        if (std::isinf(d)) return base::NewError(d < 0 ? "json: unsupported value: -Inf" : "json: unsupported value: +Inf");
        // Whole floats keep their fraction, so 1.0 is written as 1.0 and parses back as a float
        // rather than an integer.
        out_->append(FormatFloat(d));
        return nullptr;
      }
      case K::kString:
        AppendJSONString(out_, v.as_string());
        return nullptr;
      case K::kList:
      case K::kDict:
        break;
    }
    // The address of the underlying container serves as its identity, so it is recognised through
    // any Value that refers to it.
    const void* id = v.is_list() ? static_cast<const void*>(&v.as_list()) : static_cast<const void*>(&v.as_dict());
    // Only containers still open on the current path count. A list that appears twice side by side
    // is fine, since it is popped before its second visit. Checking this before the depth means a
    // cycle is reported as such.
    if (std::find(open_.begin(), open_.end(), id) != open_.end()) {
      return base::NewError("json: unsupported value: encountered a cycle");
    }
    if (open_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
      return base::Errorf("json: value nested deeper than %d levels", kMaxJSONDepth);
    }
    open_.push_back(id);
    base::Error err;
    if (v.is_list()) {
      out_->push_back('[');
      const List& l = v.as_list();
      for (size_t i = 0; i < l.size() && !err; ++i) {
        if (i) out_->push_back(',');
        err = Write(l[i]);
      }
      out_->push_back(']');
    } else {
      // Keys in byte order, as the platform's encoder writes maps.
      std::vector<const std::pair<std::string, Value>*> entries;
      // Sorting pointers leaves the dict's own order untouched and avoids copying values. Keys are
      // unique, so the order has no ties.
      for (const auto& e : v.as_dict().entries()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out_->push_back('{');
      for (size_t i = 0; i < entries.size() && !err; ++i) {
        if (i) out_->push_back(',');
        AppendJSONString(out_, entries[i]->first);
        out_->push_back(':');
        err = Write(entries[i]->second);
      }
      out_->push_back('}');
    }
    // Runs after a failed element too, so the stack always matches the recursion.
    open_.pop_back();
    return err;
  }

 private:
  std::string* out_;
  std::vector<const void*> open_;
};

}  // namespace

base::Result<std::string> ToJSONText(const Value& v) {
  std::string out;
  if (auto err = JSONWriter(&out).Write(v)) return base::Fail(err);
  return out;
}

// Goes through text, so it fails on the same values as ToJSONText and shares its handling of
// strings and floats. parse throws on malformed input, so this relies on the writer producing
// valid JSON.
base::Result<nlohmann::json> ToJSON(const Value& v) {
  auto text = ToJSONText(v);
  if (!text) return base::Fail(text.error());
  return nlohmann::json::parse(*text);
}


}  // namespace kpz::tmpl
