// Executes a parsed template.
#pragma once

#include <string>

#include "base/error.h"
#include "template/ast.h"
#include "template/template.h"

namespace kpz::tmpl::internal {

// Renders tmpl with data into *out (appending). Errors are TemplateErrors.
base::Error Execute(const Environment& env, const Template& tmpl, const Data& data, std::string* out);

}  // namespace kpz::tmpl::internal
