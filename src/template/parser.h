// Builds a Template from tokens: Jinja2's grammar and operator precedence.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "template/ast.h"

namespace kpz::tmpl::internal {

struct ParseOptions {
  int max_nesting = 128;
  // Whether a filter of this name exists (unknown filters fail parsing).
  std::function<bool(std::string_view)> has_filter;
};

base::Result<std::shared_ptr<Template>> ParseTemplate(const std::string& name, std::string_view source,
                                                      const ParseOptions& options);

// Whether a test of this name exists.
bool IsKnownTest(std::string_view name);

}  // namespace kpz::tmpl::internal
