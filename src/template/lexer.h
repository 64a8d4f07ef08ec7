// Splits template source into text and tag tokens. Whitespace control
// ("{%-", "-%}", "{{-", "-}}", "{#-", "-#}") and raw blocks are applied here,
// so the parser sees only text, tag delimiters and expression tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kpz::tmpl::internal {

enum class Tok {
  kText,        // literal text (value in text)
  kVarBegin,    // {{
  kVarEnd,      // }}
  kBlockBegin,  // {%
  kBlockEnd,    // %}
  kName,        // identifier or keyword
  kInt,
  kFloat,
  kString,      // value unescaped in text
  kOp,          // operator or punctuation in text
  kEof,
};

struct Token {
  Tok kind = Tok::kEof;
  std::string text;
  int64_t int_value = 0;
  double float_value = 0;
  int line = 1;
};

// Tokenizes source; errors are TemplateErrors naming `name` and the line.
base::Result<std::vector<Token>> Tokenize(const std::string& name, std::string_view source);

}  // namespace kpz::tmpl::internal
