#include "template/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace kpz::tmpl {

void Dict::Set(std::string key, Value value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

const Value* Dict::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

bool Dict::Erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  size_t pos = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  for (auto& [k, i] : index_) {
    if (i > pos) --i;
  }
  return true;
}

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

Value Value::Tuple(List items) {
  Value v(std::move(items));
  v.tuple_ = true;
  return v;
}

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

namespace {

template <class J>
base::Result<Value> FromJSONImpl(const J& j, int depth) {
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
    case Kind::kFloat:
      return d_ != 0;
    case Kind::kString:
      return !s_->empty();
    case Kind::kList:
      return !list_->empty();
    case Kind::kDict:
      return !dict_->empty();
    case Kind::kCallable:
      return true;
  }
  return false;
}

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
  }
  return "object";
}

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
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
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
  if (a < 10) out += "0";
  out += std::to_string(a);
  return out;
}

namespace {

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
      out += base::Sprintf("\\x%02x", static_cast<int>(c));
    } else if (c >= 0x80) {
      int size = 0;
      char32_t r = base::DecodeRune(std::string_view(s).substr(i), &size);
      if (r == base::kRuneError && size == 1) {
        out += base::Sprintf("\\x%02x", static_cast<int>(c));
      } else if (!base::IsPrintRune(r)) {
        if (r <= 0xff) {
          out += base::Sprintf("\\x%02x", static_cast<int>(r));
        } else if (r <= 0xffff) {
          out += base::Sprintf("\\u%04x", static_cast<int>(r));
        } else {
          out += base::Sprintf("\\U%08x", static_cast<int>(r));
        }
      } else {
        out.append(s, i, static_cast<size_t>(size));
      }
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
        out += (*list_)[i].ReprAt(depth + 1);
      }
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
  }
  return "";
}

std::string Value::Repr() const { return ReprAt(0); }

std::string Value::ReprAt(int depth) const {
  if (kind_ == Kind::kString) return ReprString(*s_);
  if (kind_ == Kind::kUndefined) return "Undefined";
  return StrAt(depth);
}

bool operator==(const Value& a, const Value& b) { return Value::EqualAt(a, b, 0); }

bool Value::EqualAt(const Value& a, const Value& b, int depth) {
  using K = Value::Kind;
  if (depth > kMaxPrintDepth) return false;
  auto numeric = [](K k) { return k == K::kBool || k == K::kInt || k == K::kFloat; };
  if (numeric(a.kind_) && numeric(b.kind_)) {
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
      if (a.list_ == b.list_) return true;
      if (a.list_->size() != b.list_->size()) return false;
      for (size_t i = 0; i < a.list_->size(); ++i) {
        if (!EqualAt((*a.list_)[i], (*b.list_)[i], depth + 1)) return false;
      }
      return true;
    }
    case K::kDict: {
      if (a.dict_ == b.dict_) return true;
      if (a.dict_->size() != b.dict_->size()) return false;
      for (const auto& [k, v] : a.dict_->entries()) {
        const Value* o = b.dict_->Find(k);
        if (!o || !EqualAt(v, *o, depth + 1)) return false;
      }
      return true;
    }
    case K::kCallable:
      return a.fn_ == b.fn_;
    default:
      return false;
  }
}

namespace {

base::Result<nlohmann::json> ToJSONAt(const Value& v, int depth) {
  using K = Value::Kind;
  if (depth > kMaxPrintDepth) return base::Fail(base::NewError("json: unsupported value: encountered a cycle"));
  switch (v.kind()) {
    case K::kUndefined:
      return base::Fail(base::NewError("json: unsupported type: Undefined"));
    case K::kCallable:
      return base::Fail(base::NewError("json: unsupported type: function"));
    case K::kNone:
      return nlohmann::json(nullptr);
    case K::kBool:
      return nlohmann::json(v.as_bool());
    case K::kInt:
      return nlohmann::json(v.as_int());
    case K::kFloat: {
      double d = v.as_float();
      if (std::isnan(d)) return base::Fail(base::NewError("json: unsupported value: NaN"));
      if (std::isinf(d)) return base::Fail(base::NewError(d < 0 ? "json: unsupported value: -Inf" : "json: unsupported value: +Inf"));
      return nlohmann::json(d);
    }
    case K::kString:
      return nlohmann::json(v.as_string());
    case K::kList: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : v.as_list()) {
        auto j = ToJSONAt(e, depth + 1);
        if (!j) return j;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case K::kDict: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, e] : v.as_dict().entries()) {
        auto j = ToJSONAt(e, depth + 1);
        if (!j) return j;
        obj[k] = std::move(*j);
      }
      return obj;
    }
  }
  return nlohmann::json(nullptr);
}

}  // namespace

base::Result<nlohmann::json> ToJSON(const Value& v) { return ToJSONAt(v, 0); }

}  // namespace kpz::tmpl
