// The built-in filters and tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "template/template.h"
#include "template/value.h"

namespace kpz::tmpl::internal {

// What the higher-order filters need from the evaluator.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual base::Result<Value> CallFilter(const std::string& name, const Value& input, const std::vector<Value>& args,
                                         const Kwargs& kwargs) = 0;
  virtual base::Result<bool> CallTest(const std::string& name, const Value& input,
                                      const std::vector<Value>& args) = 0;
  // Whether output is being escaped (join keeps safe texts safe then).
  virtual bool Autoescape() const { return false; }
};

// Fills the table with the built-in filters.
void AddBuiltinFilters(std::map<std::string, FilterEntry, std::less<>>* table);

// Runs a built-in test (IsKnownTest names them); has_filter answers the
// "filter" test.
base::Result<bool> RunTest(std::string_view name, const Value& v, const std::vector<Value>& args,
                           const std::function<bool(std::string_view)>& has_filter);

// obj.a.b (an attribute path as the attribute= arguments of filters take it;
// numeric parts index lists).
base::Result<Value> AttrPath(const Value& obj, std::string_view path);


}  // namespace kpz::tmpl::internal
