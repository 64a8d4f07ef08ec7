// Values of the template language: none, undefined, bool, int64, double,
// string, list (also used for tuples), dict (string keys, insertion order)
// and callables. Lists and dicts are shared by reference, as in Python, so
// that list.append() and namespace attributes behave as template authors
// expect; everything else is a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kpz::tmpl {

class Value;

// Keyword arguments in call order.
using Kwargs = std::vector<std::pair<std::string, Value>>;

class Dict;
class Object;
using List = std::vector<Value>;

// A callable value (range, dict, loop.cycle, bound string methods, ...).
using Function = std::function<base::Result<Value>(const std::vector<Value>& args, const Kwargs& kwargs)>;

class Value {
 public:
  enum class Kind { kUndefined, kNone, kBool, kInt, kFloat, kString, kList, kDict, kCallable, kObject };

  // Default-constructed values are undefined.
  Value() = default;
  static Value Undefined(std::string hint = {});
  static Value None();
  Value(bool b);                // NOLINT
  Value(int v) : Value(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v);             // NOLINT
  Value(double v);              // NOLINT
  Value(std::string s);         // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}       // NOLINT
  Value(List l);                // NOLINT
  Value(Dict d);                // NOLINT
  static Value Tuple(List items);
  // groupby's (grouper, list) pair: a tuple whose items are also its
  // attributes grouper and list.
  static Value GroupTuple(Value grouper, Value list);
  bool is_group() const { return kind_ == Kind::kList && group_; }
  static Value Callable(std::string name, Function f);
  // A namespace() object: a dict whose attributes may be assigned with set.
  static Value Namespace(Dict d);
  // A text marked safe (Jinja2's Markup): escaping leaves it as it is.
  static Value Safe(std::string s);
  static Value FromObject(std::shared_ptr<const tmpl::Object> o);

  // Converts JSON: objects become dicts (member order kept), arrays lists,
  // integers int64 (unsigned ones beyond int64 become double), other
  // numbers double, null None. Nesting deeper than kMaxDataDepth fails.
  static base::Result<Value> FromJSON(const nlohmann::json& j);
  static base::Result<Value> FromJSON(const nlohmann::ordered_json& j);
  static constexpr int kMaxDataDepth = 512;

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::kUndefined; }
  bool is_none() const { return kind_ == Kind::kNone; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_int() const { return kind_ == Kind::kInt; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  bool is_number() const { return kind_ == Kind::kInt || kind_ == Kind::kFloat; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_tuple() const { return kind_ == Kind::kList && tuple_; }
  bool is_dict() const { return kind_ == Kind::kDict; }
  bool is_namespace() const { return kind_ == Kind::kDict && namespace_; }
  bool is_callable() const { return kind_ == Kind::kCallable || (kind_ == Kind::kObject && ObjectCallable()); }
  bool is_function() const { return kind_ == Kind::kCallable; }
  bool is_object() const { return kind_ == Kind::kObject; }
  // A string marked safe.
  bool is_safe() const { return kind_ == Kind::kString && safe_; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  double as_float() const { return d_; }
  const std::string& as_string() const { return *s_; }
  // Shared storage: mutating it is visible through every copy.
  const List& as_list() const { return *list_; }
  List& mutable_list() const { return *list_; }
  const Dict& as_dict() const { return *dict_; }
  Dict& mutable_dict() const { return *dict_; }
  const Function& as_callable() const { return *fn_; }
  const tmpl::Object& as_object() const { return *obj_; }
  // The callable's name (for messages and printing).
  const std::string& callable_name() const { return *s_; }
  // For undefined values: what was missing, e.g. "'x' is undefined".
  const std::string& undefined_hint() const { return *s_; }

  // Python's truth value: false for undefined, None, False, 0, 0.0, "" and
  // empty containers.
  bool Truthy() const;
  // Numeric value of an int, float or bool.
  double AsNumber() const;
  // The type name Python would use in messages ("int", "str", "dict", ...).
  std::string TypeName() const;

  // Python's str(): what {{ value }} prints. Undefined prints "".
  std::string Str() const;
  // Python's repr(): used for values inside printed lists and dicts.
  std::string Repr() const;

  // Python's ==: numbers compare by value across int/float/bool, containers
  // element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  bool ObjectCallable() const;
  std::string StrAt(int depth) const;
  std::string ReprAt(int depth) const;
  static bool EqualAt(const Value& a, const Value& b, int depth);

  Kind kind_ = Kind::kUndefined;
  bool b_ = false;
  bool tuple_ = false;
  bool namespace_ = false;
  bool safe_ = false;
  bool group_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  std::shared_ptr<std::string> s_;
  std::shared_ptr<List> list_;
  std::shared_ptr<Dict> dict_;
  std::shared_ptr<Function> fn_;
  std::shared_ptr<const tmpl::Object> obj_;
};

// A value with attributes and behaviour of its own (the loop variable,
// cycler, joiner, macros). Attribute access and calls go to it.
class Object {
 public:
  virtual ~Object() = default;
  // The type name Python would give ("LoopContext", "Cycler", ...).
  virtual std::string TypeName() const = 0;
  // What {{ value }} prints.
  virtual std::string Str() const;
  // obj.name; undefined when there is no such attribute.
  virtual base::Result<Value> GetAttr(const std::string& name) const;
  virtual bool Callable() const { return false; }
  virtual base::Result<Value> Call(const std::vector<Value>& args, const Kwargs& kwargs) const;
};

// A dict with string keys that keeps insertion order.
class Dict {
 public:
  Dict() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Inserts or replaces; a replaced key keeps its position.
  void Set(std::string key, Value value);
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  bool Erase(std::string_view key);

  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  std::map<std::string, size_t, std::less<>> index_;
};

// Python's float repr: shortest round-trip digits, "2.0" for whole numbers,
// exponent form outside [1e-4, 1e16), "inf", "nan".
std::string FormatFloat(double d);

// Converts a value to JSON, for tojson. Undefined, callables, non-finite
// floats and containers nested too deeply (a list holding itself) cannot be
// encoded.
base::Result<nlohmann::json> ToJSON(const Value& v);
// The same value as compact JSON text: keys in byte order, no HTML
// escaping, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
base::Result<std::string> ToJSONText(const Value& v);

}  // namespace kpz::tmpl
