// The parsed form of a template: expression and statement nodes, and the
// Template that owns them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "template/value.h"

namespace kpz::tmpl {
namespace internal {

enum class ExprKind {
  kLiteral,   // literal
  kName,      // name
  kList,      // children
  kTuple,     // children
  kDict,      // children: key, value, key, value...
  kUnary,     // op, children[0]
  kBinary,    // op, children[0..1]; op is one of + - * / // % ** ~ and or
  kCompare,   // children[0..n], ops[n-1]: == != < <= > >= in notin
  kCond,      // children: then, cond, else (else may be null)
  kGetattr,   // children[0], name
  kGetitem,   // children[0..1]
  kSlice,     // children: object, start, stop, step (each of the last three may be null)
  kCall,      // children[0] callee, then nargs positional, then kwargs (names in kwnames)
  kFilter,    // name; children[0] input (null inside a filter block), then args as for kCall
  kTest,      // name, negated; children[0] input, then args as for kCall
};

// Operators of kUnary, kBinary and kCompare nodes, fixed by the parser.
enum class Op {
  kNone, kNot, kNeg, kPos, kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow, kConcat, kAnd, kOr,
  kEq, kNe, kLt, kLe, kGt, kGe, kIn, kNotIn,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  Op op = Op::kNone;
  int line = 0;
  int depth = 1;
  std::string name;  // name, attribute, filter or test name, or operator
  Value literal;
  std::vector<ExprPtr> children;
  std::vector<Op> ops;
  std::vector<std::string> kwnames;
  int nargs = 0;
  bool negated = false;
};

// An assignment target: one name, names to unpack, or a namespace attribute.
struct Target {
  std::vector<std::string> names;
  bool unpack = false;
  std::string attr;  // set: names[0].attr = ...
};

enum class StmtKind {
  kOutput,       // text
  kPrint,        // expr
  kIf,           // conds, bodies (one per cond), else_body
  kFor,          // target, expr (iterable), cond (optional filter), bodies[0], else_body
  kSet,          // target, expr
  kSetBlock,     // target, bodies[0], filters (optional)
  kInclude,      // expr, ignore_missing, with_context
  kExtends,      // expr
  kBlock,        // name, bodies[0]
  kFilterBlock,  // filters, bodies[0]
  kWith,         // assigns, bodies[0]
  kMacro,        // text (name), params, defaults, bodies[0], uses
  kCallBlock,    // expr (the call), params, defaults, bodies[0] (the caller), uses
  kImport,       // expr (template), text (alias), with_context
  kFromImport,   // expr (template), imports, with_context
  kAutoescape,   // expr, bodies[0]
};

// Names a macro body reads without declaring them, which decide how the
// macro takes extra arguments.
struct MacroUses {
  bool varargs = false;
  bool kwargs = false;
  bool caller = false;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
  StmtKind kind = StmtKind::kOutput;
  int line = 0;
  std::string text;
  ExprPtr expr;
  ExprPtr cond;
  Target target;
  std::vector<ExprPtr> conds;
  std::vector<Body> bodies;
  Body else_body;
  std::vector<ExprPtr> filters;
  std::vector<std::pair<Target, ExprPtr>> assigns;
  bool ignore_missing = false;
  bool with_context = true;
  bool recursive = false;                // for ... recursive
  std::vector<std::string> params;       // macro and call-block parameters
  std::vector<ExprPtr> defaults;         // one per parameter, null without a default
  MacroUses uses;
  std::vector<std::pair<std::string, std::string>> imports;  // from-import: name, alias
};

}  // namespace internal

class Template {
 public:
  const std::string& name() const { return name_; }

  // Set by the parser.
  std::string name_;
  internal::Body body_;
  std::map<std::string, const internal::Stmt*, std::less<>> blocks_;
};

}  // namespace kpz::tmpl
