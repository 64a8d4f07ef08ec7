// Python semantics of template values: operators, comparisons, iteration,
// attribute and item access with the methods template authors call on
// strings, lists and dicts, and string helpers shared by the filters.
// Errors are plain; the evaluator adds the template name and line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "template/value.h"

namespace kpz::tmpl::internal {

// Bounds what one rendering builds: every text or list at most max_each
// bytes, and all of them together at most max_total.
struct SizeBudget {
  size_t max_each = 64u << 20;
  size_t max_total = 256u << 20;
  size_t used = 0;
};

// Installs a budget for the current thread while it lives (the evaluator
// does this for one rendering); without one, only the per-result bound of
// the default budget applies.
class BudgetScope {
 public:
  explicit BudgetScope(SizeBudget* b);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  SizeBudget* saved_;
};

// The one size guard: a text or list of n bytes (list items count 16 bytes
// each) may be built. Fails with "result is too large"; charges the budget.
base::Error CheckSize(uint64_t n);
// n items of size bytes each, without overflow.
base::Error CheckSize(uint64_t n, uint64_t size);

// Whether putting v into container would make the container hold itself
// (a list or dict that holds itself is refused: it could never be freed).
bool MakesCycle(const Value& container, const Value& v);

// The error raised when an undefined value is used in a way that needs a
// value ("'x' is undefined").
base::Error UndefinedError(const Value& v);

// Items of an iterable: a list's items, a dict's keys, a string's characters;
// undefined iterates as empty.
base::Result<List> Iterate(const Value& v);

// Python's <: numbers, strings, lists (element-wise); other mixes fail.
base::Result<bool> Less(const Value& a, const Value& b);
// -1, 0 or 1, ordering as Less; with fold, strings compare case-insensitively.
base::Result<int> Compare(const Value& a, const Value& b, bool fold = false);
base::Result<bool> Contains(const Value& container, const Value& item);

// + - * / // % ** ~ (max_bytes bounds strings and lists built by * and +).
base::Result<Value> BinaryOp(std::string_view op, const Value& a, const Value& b, size_t max_bytes);
// neg, pos
base::Result<Value> UnaryOp(std::string_view op, const Value& v);

// obj.name: a dict key, a bound method, or undefined with a hint.
base::Result<Value> GetAttr(const Value& obj, const std::string& name);
// obj[key].
base::Result<Value> GetItem(const Value& obj, const Value& key);
// obj[start:stop:step]; absent parts are nullopt.
base::Result<Value> Slice(const Value& obj, const std::optional<Value>& start, const std::optional<Value>& stop,
                          const std::optional<Value>& step);

// "fmt % args" with Python's printf-style conversions.
base::Result<std::string> PercentFormat(std::string_view fmt, const Value& args);
// "fmt".format(args...): {} {0} {name} with optional :spec (fill, align, width, precision, type).
base::Result<std::string> BraceFormat(std::string_view fmt, const std::vector<Value>& args, const Kwargs& kwargs);

// Text helpers with Python's behaviour (case mapping covers ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic).
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
std::string Title(std::string_view s);
std::string Capitalize(std::string_view s);
std::vector<std::string> Runes(std::string_view s);

// The code points of a text, decoded as the loop walks (no copy of the
// text): for (char32_t r : RuneRange(s)); Views() gives each one's bytes.
class RuneRange {
 public:
  explicit RuneRange(std::string_view s) : s_(s) {}
  class Iterator {
   public:
    Iterator(std::string_view s, size_t at) : s_(s), at_(at) { Load(); }
    char32_t operator*() const { return r_; }
    std::string_view bytes() const { return s_.substr(at_, static_cast<size_t>(size_)); }
    size_t offset() const { return at_; }
    Iterator& operator++() {
      at_ += static_cast<size_t>(size_);
      Load();
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at_ != o.at_; }

   private:
    void Load();
    std::string_view s_;
    size_t at_;
    int size_ = 0;
    char32_t r_ = 0;
  };
  Iterator begin() const { return Iterator(s_, 0); }
  Iterator end() const { return Iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

// Each code point's bytes, as the loop walks.
class RuneViews {
 public:
  explicit RuneViews(std::string_view s) : s_(s) {}
  class Iterator {
   public:
    explicit Iterator(RuneRange::Iterator it) : it_(it) {}
    std::string_view operator*() const { return it_.bytes(); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return it_ != o.it_; }

   private:
    RuneRange::Iterator it_;
  };
  Iterator begin() const { return Iterator(RuneRange(s_).begin()); }
  Iterator end() const { return Iterator(RuneRange(s_).end()); }

 private:
  std::string_view s_;
};

// The byte offset of code point index cp (the text's size beyond its end).
size_t RuneOffset(std::string_view s, int64_t cp);
size_t RuneCount(std::string_view s);
std::string Strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right);
std::vector<std::string> SplitPy(std::string_view s, const std::optional<std::string>& sep, int64_t maxsplit);
std::string ReplacePy(std::string_view s, std::string_view old, std::string_view repl, int64_t count);
// ReplacePy through the size guard.
base::Result<std::string> ReplacePyChecked(std::string_view s, std::string_view old, std::string_view repl,
                                           int64_t count);
// s padded with fill to width code points through the size guard: align
// '<', '>', '^' (format's centring) or 'c' (str.center's).
base::Result<std::string> PadText(const std::string& s, int64_t width, char32_t fill, char align);
// str.islower() / str.isupper(): some cased character, none of the other case.
bool IsLowerText(std::string_view s);
bool IsUpperText(std::string_view s);
// HTML escaping of & < > " ' (markupsafe's escape).
std::string EscapeHTML(std::string_view s);
// a ~ b when output is escaped: with a safe operand, the other is escaped
// and the result is safe (markupsafe's join); otherwise plain text.
base::Result<Value> MarkupConcat(const Value& a, const Value& b);

// Integer conversion of a value as Python's int() would for ints, floats,
// bools and numeric strings; nullopt when it cannot convert.
std::optional<int64_t> ToInt(const Value& v, int base = 10);
std::optional<double> ToFloat(const Value& v);

// Binds positional and keyword arguments to a parameter list.
class ArgBinder {
 public:
  ArgBinder(std::string_view what, const std::vector<Value>& args, const Kwargs& kwargs,
            std::vector<std::string_view> names);
  // Too many positional arguments, or an unknown or repeated keyword.
  base::Error Check() const;
  // The argument for parameter i, or null.
  const Value* Get(size_t i) const;
  Value GetOr(size_t i, Value dflt) const;

 private:
  std::string what_;
  const std::vector<Value>& args_;
  const Kwargs& kwargs_;
  std::vector<std::string_view> names_;
};

// A parameter as a string, nullopt when absent, None or undefined.
std::optional<std::string> OptStrArg(const ArgBinder& b, size_t i);
// A parameter as an integer, dflt when absent, None or not convertible.
int64_t IntArg(const ArgBinder& b, size_t i, int64_t dflt);

// A bool, int or float.
bool IsNumeric(const Value& v);
// t in apostrophes, as Python's messages quote type and attribute names.
std::string Q(const std::string& t);

// Python's str.splitlines(): breaks at "\n", "\r" and "\r\n"; no final empty piece.
std::vector<std::string> SplitLines(std::string_view s);

}  // namespace kpz::tmpl::internal
