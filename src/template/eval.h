// Executes a parsed template.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "template/ast.h"
#include "template/template.h"

namespace kpz::tmpl::internal {

// Renders tmpl with data into *out (appending). Errors are TemplateErrors.
// With a context, the rendering stops when its deadline passes or it is
// cancelled (the error then wraps the context's error).
base::Error Execute(const Environment& env, const Template& tmpl, const Data& data, const base::Context* ctx,
                    std::string* out);

}  // namespace kpz::tmpl::internal
