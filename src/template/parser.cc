/*
 * Turns template source into a Template: a list of Stmt nodes that hold Expr trees. ParseTemplate
 * tokenizes the source and runs one Parser over the tokens, a recursive descent that moves a
 * single position forward and never goes back. ParseBody and ParseStatement call each other for
 * nested tags and hand expressions to ParseTuple or ParseExpression, which descend through one
 * method per precedence level. Nest bounds the recursion of the parser, Done the depth of the
 * trees it builds. Blocks are entered in the template as they are finished, and syntax errors are
 * thrown by Fail and returned as an error by ParseTemplate.
 */
#include "template/parser.h"

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "template/lexer.h"
#include "template/template.h"

namespace kpz::tmpl::internal {
namespace {

// Parse failures unwind the recursive descent as this exception; it never
// leaves ParseTemplate.
struct ParseFailure {
  base::Error err;
};

// ParseTest takes a test name only from a name token, so the entries spelled as operators, such as
// "==", can match only when a caller passes such a string to IsKnownTest.
const char* const kTests[] = {
    "defined", "undefined", "none", "boolean", "false", "true", "integer", "float", "number", "string",
    "mapping", "iterable", "sequence", "callable", "sameas", "escaped", "even", "odd", "divisibleby",
    "eq", "equalto", "==", "ne", "!=", "lt", "lessthan", "<", "le", "<=", "gt", "greaterthan", ">",
    "ge", ">=", "in", "lower", "upper", "filter", "test",
};

Op BinaryOpOf(std::string_view n) {
  if (n == "+") return Op::kAdd;
  if (n == "-") return Op::kSub;
  if (n == "*") return Op::kMul;
  if (n == "/") return Op::kDiv;
  if (n == "//") return Op::kFloorDiv;
  if (n == "%") return Op::kMod;
  if (n == "**") return Op::kPow;
  if (n == "~") return Op::kConcat;
  if (n == "and") return Op::kAnd;
  if (n == "or") return Op::kOr;
  return Op::kNone;
}

// Anything unrecognised falls through to kNotIn, so pass only known operators. ParseCompare calls
// this for the six symbolic ones and pushes kIn and kNotIn itself.
Op CompareOpOf(std::string_view n) {
  if (n == "==") return Op::kEq;
  if (n == "!=") return Op::kNe;
  if (n == "<") return Op::kLt;
  if (n == "<=") return Op::kLe;
  if (n == ">") return Op::kGt;
  if (n == ">=") return Op::kGe;
  if (n == "in") return Op::kIn;
  return Op::kNotIn;
}

// Declared ahead because the body overload below calls it before its definition.
void ScanUses(const Expr* e, MacroUses* u);

// Walks the statements in full, including the bodies of macros and call blocks nested inside, so a
// name read only by an inner macro also sets the flag on the outer one. Flags are only ever set
// here, never cleared.
void ScanUses(const Body& body, MacroUses* u) {
  for (const auto& st : body) {
    ScanUses(st->expr.get(), u);
    ScanUses(st->cond.get(), u);
    for (const auto& c : st->conds) ScanUses(c.get(), u);
    for (const auto& b : st->bodies) ScanUses(b, u);
    ScanUses(st->else_body, u);
    for (const auto& f : st->filters) ScanUses(f.get(), u);
    for (const auto& [t, e] : st->assigns) ScanUses(e.get(), u);
    for (const auto& d : st->defaults) ScanUses(d.get(), u);
  }
}

// Which of varargs, kwargs and caller an expression reads.
void ScanUses(const Expr* e, MacroUses* u) {
  // Null is normal here: statements leave unused expressions null, and a missing else value, slice
  // part or block filter input is a null child.
  if (!e) return;
  // Only name nodes count. In x.caller the word caller is the name of a kGetattr node, so it sets
  // nothing.
  if (e->kind == ExprKind::kName) {
    if (e->name == "varargs") u->varargs = true;
    if (e->name == "kwargs") u->kwargs = true;
    if (e->name == "caller") u->caller = true;
  }
  for (const auto& c : e->children) ScanUses(c.get(), u);
}

// Holds the token list, the read position and the recursion count for one parse. The token list is
// not changed after construction, so references returned by Cur and Peek stay valid across
// Advance, though they go on naming the old token.
class Parser {
 public:
  // Name and options are kept by reference and must outlive the parser. The token list must not be
  // empty and must end in kEof, since Advance stays on the last token and ParseBody relies on kEof
  // to stop.
  Parser(const std::string& name, std::vector<Token> toks, const ParseOptions& opts, Template* tmpl)
      : name_(name), toks_(std::move(toks)), opts_(opts), tmpl_(tmpl) {}

  // With no end tags given, only kEof ends the body. A stray endif matches nothing in the empty
  // list and reaches ParseStatement, which reports it as unexpected.
  Body ParseAll() {
    std::string which;
    return ParseBody({}, &which);
  }

 private:
  // RAII guard on recursion depth.
  class Nest {
   public:
    // One counter serves bodies, expressions and unary operands together. Printing a single name
    // already takes three levels: ParseBody 1, ParseExpression 2, ParseUnary 3; a pair of
    // parentheses around it adds two more. When the limit is exceeded the constructor throws, so
    // the destructor does not run and the count stays raised, which does not matter because the
    // whole parse is abandoned.
    Nest(Parser* p, int line) : p_(p) {
      if (++p_->nesting_ > p_->opts_.max_nesting) p_->Fail(line, "template is nested too deeply");
    }
    ~Nest() { --p_->nesting_; }

   private:
    Parser* p_;
  };

  // Being noreturn lets callers such as ParsePrimary end with a Fail call and no return value.
  [[noreturn]] void Fail(int line, std::string msg) {
    throw ParseFailure{base::Error(std::make_shared<TemplateError>(name_, line, std::move(msg)))};
  }

  const Token& Cur() const { return toks_[pos_]; }
  // Clamped to the last token, so looking past the end yields that token instead of reading out of
  // range.
  const Token& Peek(size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  void Advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  static bool IsOp(const Token& t, std::string_view op) { return t.kind == Tok::kOp && t.text == op; }
  static bool IsName(const Token& t, std::string_view n) { return t.kind == Tok::kName && t.text == n; }
  bool CurOp(std::string_view op) const { return IsOp(Cur(), op); }
  bool CurName(std::string_view n) const { return IsName(Cur(), n); }

  // Names and operators are shown by their text, other tokens by their kind, so a missing
  // parenthesis before a comma reads: expected ')', got ','.
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kText:
        return "template data";
      case Tok::kVarBegin:
        return "begin of print statement";
      case Tok::kVarEnd:
        return "end of print statement";
      case Tok::kBlockBegin:
        return "begin of statement block";
      case Tok::kBlockEnd:
        return "end of statement block";
      case Tok::kEof:
        return "end of template";
      case Tok::kString:
        return "string";
      case Tok::kInt:
        return "integer";
      case Tok::kFloat:
        return "float";
      case Tok::kName:
      case Tok::kOp:
        return "'" + t.text + "'";
    }
    return "token";
  }

  void ExpectOp(std::string_view op) {
    if (!CurOp(op)) Fail(Cur().line, base::Sprintf("expected '%s', got %s", op, Describe(Cur())));
    Advance();
  }
  void ExpectBlockEnd() {
    if (Cur().kind != Tok::kBlockEnd) {
      Fail(Cur().line, base::Sprintf("expected end of statement block, got %s", Describe(Cur())));
    }
    Advance();
  }
  std::string ExpectName() {
    if (Cur().kind != Tok::kName) Fail(Cur().line, base::Sprintf("expected a name, got %s", Describe(Cur())));
    std::string n = Cur().text;
    Advance();
    return n;
  }

  // Leaves the depth at its default. A node that gets children must be passed through Done once
  // they are all in place, or its depth would not reflect them.
  ExprPtr Make(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }
  // Fixes the node's depth from its children; a chain such as a~b~c~... is
  // built without recursion but evaluated recursively, so depth is bounded.
  ExprPtr Done(ExprPtr e) {
    int d = 0;
    // Children can be null, as with an absent slice bound, and then add no depth.
    for (const auto& c : e->children) {
      if (c) d = std::max(d, c->depth);
    }
    e->depth = d + 1;
    // Checked while the tree grows, so a long chain is stopped at the operator that goes over the
    // limit. In a~b~c the inner node is one deeper than its operands and the outer node one deeper
    // again. With max_nesting at 100, the deepest tree allowed has depth 400.
    if (e->depth > opts_.max_nesting * 4) Fail(e->line, "expression is nested too deeply");
    return e;
  }

  // ---- statements

  Body ParseBody(std::initializer_list<std::string_view> ends, std::string* which) {
    // Counts nested bodies. The method returns in two ways: at one of the end tags, with its name
    // in which, or at kEof if no end tag was asked for.
    Nest nest(this, Cur().line);
    Body body;
    while (true) {
      const Token& t = Cur();
      switch (t.kind) {
        case Tok::kText: {
          auto s = std::make_unique<Stmt>();
          s->kind = StmtKind::kOutput;
          s->line = t.line;
          s->text = t.text;
          body.push_back(std::move(s));
          Advance();
          break;
        }
        case Tok::kVarBegin: {
          int line = t.line;
          Advance();
          auto s = std::make_unique<Stmt>();
          s->kind = StmtKind::kPrint;
          s->line = line;
          // A tuple is accepted, so a print statement may hold "a, b". An empty one fails in
          // ParseTuple with "expected an expression".
          s->expr = ParseTuple(false, true, {}, false);
          if (Cur().kind != Tok::kVarEnd) {
            Fail(Cur().line, base::Sprintf("expected end of print statement, got %s", Describe(Cur())));
          }
          Advance();
          body.push_back(std::move(s));
          break;
        }
        case Tok::kBlockBegin: {
          const Token& n = Peek();
          // ParseStatement relies on this check: it reads the tag text without looking at the
          // token kind again.
          if (n.kind != Tok::kName) Fail(n.line, "tag name expected");
          // Only the end tags of the innermost open body are looked for. An endfor inside an open
          // if is therefore not matched and is reported by ParseStatement.
          if (std::find(ends.begin(), ends.end(), n.text) != ends.end()) {
            *which = n.text;
            // Skips the block begin and the tag name only. The caller continues right after the
            // name, because an elif still has its condition there and an endblock its optional
            // name, and must consume the block end itself.
            Advance();
            Advance();
            return body;
          }
          body.push_back(ParseStatement());
          break;
        }
        case Tok::kEof:
          // For an unclosed if the message lists the choices: expected 'elif' or 'else' or
          // 'endif'.
          if (ends.size() != 0) {
            std::string want;
            for (auto e : ends) {
              if (!want.empty()) want += " or ";
              want += "'" + std::string(e) + "'";
            }
            Fail(t.line, "unexpected end of template, expected " + want);
          }
          return body;
        default:
          Fail(t.line, base::Sprintf("unexpected %s", Describe(t)));
      }
    }
  }

  StmtPtr ParseStatement() {
    Advance();  // {%
    int line = Cur().line;
    std::string tag = Cur().text;
    Advance();
    auto s = std::make_unique<Stmt>();
    s->line = line;
    std::string which;
    if (tag == "if") {
      s->kind = StmtKind::kIf;
      // conds and bodies grow in step: conds[i] guards bodies[i], with the if at index 0 and the
      // elifs after it. The else part has no condition and goes to else_body.
      s->conds.push_back(ParseTuple(false, false, {}, false));
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"elif", "else", "endif"}, &which));
      while (which == "elif") {
        s->conds.push_back(ParseTuple(false, false, {}, false));
        ExpectBlockEnd();
        s->bodies.push_back(ParseBody({"elif", "else", "endif"}, &which));
      }
      if (which == "else") {
        ExpectBlockEnd();
        s->else_body = ParseBody({"endif"}, &which);
      }
      ExpectBlockEnd();
    } else if (tag == "for") {
      s->kind = StmtKind::kFor;
      // The target is read as names and not as an expression, because ParseCompare would take "x
      // in xs" as a membership test.
      s->target = ParseAssignTarget(false, {"in"});
      if (!CurName("in")) Fail(Cur().line, base::Sprintf("expected 'in', got %s", Describe(Cur())));
      Advance();
      // Inline conditionals are switched off so that the "if" after the iterable is left for the
      // loop's own condition. The end words let an unparenthesised tuple stop after a trailing
      // comma, as in "for x in a, b, if x".
      s->expr = ParseTuple(false, false, {"recursive", "if"}, false);
      if (CurName("if")) {
        Advance();
        s->cond = ParseExpression(true);
      }
      // Looked for after the condition, so "if x recursive" parses while "recursive if x" fails at
      // the block end.
      if (CurName("recursive")) {
        s->recursive = true;
        Advance();
      }
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endfor", "else"}, &which));
      if (which == "else") {
        ExpectBlockEnd();
        s->else_body = ParseBody({"endfor"}, &which);
      }
      ExpectBlockEnd();
    } else if (tag == "set") {
      s->target = ParseAssignTarget(true, {});
      // The "=" decides between the two forms: "set a, b = 1, 2" takes its value from a tuple,
      // while "set a" takes it from the body up to endset, through any filters listed after the
      // name.
      if (CurOp("=")) {
        Advance();
        s->kind = StmtKind::kSet;
        s->expr = ParseTuple(false, true, {}, false);
        ExpectBlockEnd();
      } else {
        s->kind = StmtKind::kSetBlock;
        if (s->target.unpack) Fail(line, "a block set assigns to one name");
        while (CurOp("|")) s->filters.push_back(ParseFilter(nullptr));
        ExpectBlockEnd();
        s->bodies.push_back(ParseBody({"endset"}, &which));
        ExpectBlockEnd();
      }
    } else if (tag == "include") {
      s->kind = StmtKind::kInclude;
      s->expr = ParseExpression(true);
      // Both words must be there before either is consumed, so "ignore" alone is left in place and
      // fails at the block end.
      if (CurName("ignore") && IsName(Peek(), "missing")) {
        s->ignore_missing = true;
        Advance();
        Advance();
      }
      // Without either phrase with_context keeps the default it has in Stmt, unlike import and
      // from, which set it to false.
      if ((CurName("with") || CurName("without")) && IsName(Peek(), "context")) {
        s->with_context = CurName("with");
        Advance();
        Advance();
      }
      ExpectBlockEnd();
    } else if (tag == "extends") {
      s->kind = StmtKind::kExtends;
      s->expr = ParseExpression(true);
      ExpectBlockEnd();
    } else if (tag == "block") {
      s->kind = StmtKind::kBlock;
      s->text = ExpectName();
      while (CurName("scoped") || CurName("required")) Advance();
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endblock"}, &which));
      if (Cur().kind == Tok::kName) {
        if (Cur().text != s->text) {
          Fail(Cur().line, base::Sprintf("block '%s' ends with endblock '%s'", s->text, Cur().text));
        }
        Advance();
      }
      ExpectBlockEnd();
      // Registered only after the body has been parsed, so an inner block is entered before the
      // one around it. A block nested in another of the same name is thus found when the outer one
      // finishes, and the error carries the outer block's line.
      if (tmpl_->blocks_.contains(s->text)) Fail(line, base::Sprintf("block '%s' defined twice", s->text));
      // Stores a plain pointer. It stays good when s is moved into a body, since only the
      // unique_ptr moves, but lasts no longer than the statement tree that owns the node.
      tmpl_->blocks_.emplace(s->text, s.get());
    } else if (tag == "filter") {
      s->kind = StmtKind::kFilterBlock;
      // The first filter follows the tag name with no "|" before it, so it is read by
      // ParseFilterName directly; later ones start at their bar.
      s->filters.push_back(ParseFilterName(nullptr, line));
      while (CurOp("|")) s->filters.push_back(ParseFilter(nullptr));
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endfilter"}, &which));
      ExpectBlockEnd();
    } else if (tag == "with") {
      s->kind = StmtKind::kWith;
      while (Cur().kind != Tok::kBlockEnd) {
        if (!s->assigns.empty()) ExpectOp(",");
        Target t = ParseAssignTarget(false, {});
        ExpectOp("=");
        // A single expression is read, not a tuple, because a comma here starts the next
        // assignment: "with a=1, b=2" gives two entries. A target may still unpack, as in "with a,
        // b = pair". A tag with no assignments is accepted.
        s->assigns.emplace_back(std::move(t), ParseExpression(true));
      }
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endwith"}, &which));
      ExpectBlockEnd();
    } else if (tag == "macro") {
      s->kind = StmtKind::kMacro;
      s->text = ExpectName();
      ParseSignature(s.get());
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endmacro"}, &which));
      // The name after endmacro is skipped without being compared, unlike the one after endblock.
      if (Cur().kind == Tok::kName) Advance();  // {% endmacro name %}
      ExpectBlockEnd();
      // Needs the finished body, so it comes after ParseBody.
      ScanUses(s->bodies[0], &s->uses);
    } else if (tag == "call") {
      s->kind = StmtKind::kCallBlock;
      // A parenthesis right after the tag name is read as the parameter list of the block, so in
      // "call(item) show(items)" item is a parameter and show(items) the call.
      if (CurOp("(")) {
        ParseSignature(s.get());
      }
      int cline = Cur().line;
      s->expr = ParseExpression(true);
      // The outermost node must be the call. "show()|upper" is refused, because its outermost node
      // is the filter.
      if (s->expr->kind != ExprKind::kCall) Fail(cline, "expected call");
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endcall"}, &which));
      ExpectBlockEnd();
      ScanUses(s->bodies[0], &s->uses);
    } else if (tag == "import") {
      s->kind = StmtKind::kImport;
      s->expr = ParseExpression(true);
      if (!CurName("as")) Fail(Cur().line, base::Sprintf("expected token 'as', got %s", Describe(Cur())));
      Advance();
      s->text = ExpectName();
      s->with_context = ParseContextFlag(false);
      ExpectBlockEnd();
    } else if (tag == "from") {
      s->kind = StmtKind::kFromImport;
      s->expr = ParseExpression(true);
      if (!CurName("import")) {
        Fail(Cur().line, base::Sprintf("expected token 'import', got %s", Describe(Cur())));
      }
      Advance();
      s->with_context = false;
      while (true) {
        // The comma is consumed before the check for a context phrase, so "import a, with context"
        // is accepted, while a comma followed by the block end fails in ExpectName.
        if (!s->imports.empty()) {
          if (!CurOp(",")) break;
          Advance();
        }
        // Both words are needed to end the list; a lone "with" is taken as a name to import.
        if ((CurName("with") || CurName("without")) && IsName(Peek(), "context")) break;
        int nline = Cur().line;
        std::string name = ExpectName();
        if (name.starts_with("_")) Fail(nline, "names starting with an underline can not be imported");
        std::string alias = name;
        if (CurName("as")) {
          Advance();
          alias = ExpectName();
        }
        s->imports.emplace_back(name, alias);
      }
      // Reached with an empty list only when a context phrase directly follows "import"; in the
      // other empty cases ExpectName has already failed.
      if (s->imports.empty()) Fail(Cur().line, base::Sprintf("expected a name, got %s", Describe(Cur())));
      s->with_context = ParseContextFlag(false);
      ExpectBlockEnd();
    } else if (tag == "autoescape") {
      s->kind = StmtKind::kAutoescape;
      s->expr = ParseExpression(true);
      ExpectBlockEnd();
      s->bodies.push_back(ParseBody({"endautoescape"}, &which));
      ExpectBlockEnd();
    } else if (tag == "elif" || tag == "else" || tag == "endif" || tag == "endfor" || tag == "endset" ||
               tag == "endblock" || tag == "endfilter" || tag == "endwith" || tag == "endraw" ||
               tag == "endmacro" || tag == "endcall" || tag == "endautoescape") {
      // Known end and branch tags get their own message, so a misplaced endif is not reported as
      // an unknown tag.
      Fail(line, base::Sprintf("unexpected '%s' tag", tag));
    } else {
      Fail(line, base::Sprintf("unknown tag '%s'", tag));
    }
    return s;
  }

  // "with context" / "without context", or dflt when neither follows.
  bool ParseContextFlag(bool dflt) {
    // Consumes nothing unless both words are present, leaving other text for the caller to reject.
    if ((CurName("with") || CurName("without")) && IsName(Peek(), "context")) {
      bool with = CurName("with");
      Advance();
      Advance();
      return with;
    }
    return dflt;
  }

  // "(a, b=1, ...)" of a macro or call block.
  void ParseSignature(Stmt* s) {
    // params and defaults are kept the same length: "(a, b=1)" gives params a and b, and defaults
    // null and 1. A null entry marks a parameter without a default.
    ExpectOp("(");
    while (!CurOp(")")) {
      // A comma must be followed by another name, so a trailing comma as in "(a,)" fails in
      // ExpectName.
      if (!s->params.empty()) ExpectOp(",");
      int line = Cur().line;
      std::string name = ExpectName();
      if (name == "true" || name == "false" || name == "none" || name == "True" || name == "False" ||
          name == "None") {
        Fail(line, base::Sprintf("cannot assign to '%s'", name));
      }
      s->params.push_back(name);
      if (CurOp("=")) {
        Advance();
        s->defaults.push_back(ParseExpression(true));
      } else {
        // Testing only the last entry is enough: once one default is present, each later parameter
        // must have one too.
        if (!s->defaults.empty() && s->defaults.back()) {
          Fail(line, "non-default argument follows default argument");
        }
        s->defaults.push_back(nullptr);
      }
    }
    ExpectOp(")");
  }

  // Names (optionally unpacked, optionally in parentheses), or name.attr.
  Target ParseAssignTarget(bool allow_attr, std::initializer_list<std::string_view> /*ends*/) {
    Target t;
    // The attribute form is for set only and takes exactly one dot. It returns at once, so it
    // cannot be combined with unpacking.
    if (allow_attr && Cur().kind == Tok::kName && IsOp(Peek(), ".")) {
      t.names.push_back(Cur().text);
      Advance();
      Advance();
      t.attr = ExpectName();
      return t;
    }
    bool parens = CurOp("(");
    if (parens) Advance();
    while (true) {
      if (Cur().kind != Tok::kName) {
        Fail(Cur().line, base::Sprintf("expected a name to assign to, got %s", Describe(Cur())));
      }
      const std::string& n = Cur().text;
      // These words are read as literals or operators in expressions, so a variable with such a
      // name could not be read back reliably.
      if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None" ||
          n == "in" || n == "not" || n == "and" || n == "or" || n == "if" || n == "else" || n == "is") {
        Fail(Cur().line, base::Sprintf("cannot assign to '%s'", n));
      }
      t.names.push_back(n);
      Advance();
      if (!CurOp(",")) break;
      // Set by the comma and not by the number of names, so "a," unpacks into one name.
      t.unpack = true;
      Advance();
      if (Cur().kind != Tok::kName) break;
      // After a trailing comma, "in" is itself a name token. Without this check "for a, in xs"
      // would fail with "cannot assign to 'in'".
      if (CurName("in")) break;
    }
    if (parens) ExpectOp(")");
    return t;
  }

  // ---- expressions

  bool TupleEnd(std::initializer_list<std::string_view> ends) const {
    // Tells ParseTuple that no further item follows, either at the start or after a trailing
    // comma. The words in ends count only as name tokens, not as strings with the same text.
    const Token& t = Cur();
    if (t.kind == Tok::kVarEnd || t.kind == Tok::kBlockEnd || t.kind == Tok::kEof) return true;
    if (IsOp(t, ")")) return true;
    if (t.kind == Tok::kName) {
      for (auto e : ends) {
        if (t.text == e) return true;
      }
    }
    return false;
  }

  // A comma makes the tuple, not the parentheses: "(a)" gives a itself, "(a,)" a tuple of one.
  // Without a comma and without an item the result is an empty tuple if explicit_parens is set,
  // and an error otherwise.
  ExprPtr ParseTuple(bool simplified, bool with_condexpr, std::initializer_list<std::string_view> ends,
                     bool explicit_parens) {
    int line = Cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      // Never fails, as the loop comes round only when a comma is next. The end check has to
      // follow it, so that a trailing comma is allowed.
      if (!args.empty()) ExpectOp(",");
      if (TupleEnd(ends)) break;
      args.push_back(simplified ? ParsePrimary() : ParseExpression(with_condexpr));
      if (CurOp(",")) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parens) Fail(Cur().line, base::Sprintf("expected an expression, got %s", Describe(Cur())));
    }
    auto e = Make(ExprKind::kTuple, line);
    e->children = std::move(args);
    return Done(std::move(e));
  }

  // Lists, dicts, arguments, subscripts and parentheses all come back through here, so this Nest
  // bounds their recursion.
  ExprPtr ParseExpression(bool with_condexpr) {
    Nest nest(this, Cur().line);
    return with_condexpr ? ParseCondExpr() : ParseOr();
  }

  ExprPtr ParseCondExpr() {
    ExprPtr expr1 = ParseOr();
    // Children are the value, the condition and the other value, the last being null without an
    // else. In "a if x else b if y else c" the else branch takes all the rest, so the second
    // conditional sits inside the first.
    while (CurName("if")) {
      int line = Cur().line;
      Advance();
      ExprPtr cond = ParseOr();
      ExprPtr other;
      if (CurName("else")) {
        Advance();
        // This recursion does not pass through ParseExpression, so it has to count its own level.
        Nest nest(this, line);
        other = ParseCondExpr();
      }
      auto e = Make(ExprKind::kCond, line);
      e->children.push_back(std::move(expr1));
      e->children.push_back(std::move(cond));
      e->children.push_back(std::move(other));
      expr1 = Done(std::move(e));
    }
    return expr1;
  }

  ExprPtr Binary(std::string op, ExprPtr l, ExprPtr r, int line) {
    auto e = Make(ExprKind::kBinary, line);
    // Must come before op is moved into name on the next line.
    e->op = BinaryOpOf(op);
    e->name = std::move(op);
    e->children.push_back(std::move(l));
    e->children.push_back(std::move(r));
    return Done(std::move(e));
  }

  // Lowest of the binary operators. Like the levels below, it loops and folds to the left, so "a
  // or b or c" becomes "(a or b) or c". A long chain uses no parser recursion and is bounded only
  // by Done.
  ExprPtr ParseOr() {
    ExprPtr left = ParseAnd();
    while (CurName("or")) {
      int line = Cur().line;
      Advance();
      left = Binary("or", std::move(left), ParseAnd(), line);
    }
    return left;
  }

  ExprPtr ParseAnd() {
    ExprPtr left = ParseNot();
    while (CurName("and")) {
      int line = Cur().line;
      Advance();
      left = Binary("and", std::move(left), ParseNot(), line);
    }
    return left;
  }

  // Binds looser than comparisons, so "not a == b" negates the whole comparison. The method calls
  // itself for "not not a" and therefore needs its own Nest.
  ExprPtr ParseNot() {
    if (CurName("not")) {
      int line = Cur().line;
      Advance();
      Nest nest(this, line);
      auto e = Make(ExprKind::kUnary, line);
      e->name = "not";
      e->op = Op::kNot;
      e->children.push_back(ParseNot());
      return Done(std::move(e));
    }
    return ParseCompare();
  }

  // A chain becomes one node: "a < b <= c" has children a, b, c and ops kLt, kLe, so there is
  // always one more child than there are ops. A lone operand is returned unwrapped.
  ExprPtr ParseCompare() {
    int line = Cur().line;
    ExprPtr first = ParseMath1();
    std::vector<ExprPtr> rest;
    std::vector<Op> ops;
    while (true) {
      const Token& t = Cur();
      if (t.kind == Tok::kOp &&
          (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" || t.text == ">" || t.text == ">=")) {
        ops.push_back(CompareOpOf(t.text));
        Advance();
      } else if (IsName(t, "in")) {
        ops.push_back(Op::kIn);
        Advance();
      } else if (IsName(t, "not") && IsName(Peek(), "in")) {
        ops.push_back(Op::kNotIn);
        Advance();
        Advance();
      } else {
        break;
      }
      rest.push_back(ParseMath1());
    }
    if (ops.empty()) return first;
    auto e = Make(ExprKind::kCompare, line);
    e->children.push_back(std::move(first));
    for (auto& r : rest) e->children.push_back(std::move(r));
    e->ops = std::move(ops);
    return Done(std::move(e));
  }

  // Takes its operands from ParseConcat, so "~" binds tighter than "+": "a + b ~ c" groups as "a +
  // (b ~ c)".
  ExprPtr ParseMath1() {
    ExprPtr left = ParseConcat();
    while (CurOp("+") || CurOp("-")) {
      std::string op = Cur().text;
      int line = Cur().line;
      Advance();
      left = Binary(op, std::move(left), ParseConcat(), line);
    }
    return left;
  }

  ExprPtr ParseConcat() {
    ExprPtr left = ParseMath2();
    while (CurOp("~")) {
      int line = Cur().line;
      Advance();
      left = Binary("~", std::move(left), ParseMath2(), line);
    }
    return left;
  }

  ExprPtr ParseMath2() {
    ExprPtr left = ParsePow();
    while (CurOp("*") || CurOp("/") || CurOp("//") || CurOp("%")) {
      std::string op = Cur().text;
      int line = Cur().line;
      Advance();
      left = Binary(op, std::move(left), ParsePow(), line);
    }
    return left;
  }

  // Groups from the left, so 2**3**2 is (2**3)**2, that is 64. A sign belongs to the operand, so
  // -2**2 is (-2)**2, that is 4.
  ExprPtr ParsePow() {
    ExprPtr left = ParseUnary(true);
    while (CurOp("**")) {
      int line = Cur().line;
      Advance();
      left = Binary("**", std::move(left), ParseUnary(true), line);
    }
    return left;
  }

  ExprPtr ParseUnary(bool with_filter) {
    int line = Cur().line;
    Nest nest(this, line);
    ExprPtr node;
    if (CurOp("-") || CurOp("+")) {
      std::string op = CurOp("-") ? "neg" : "pos";
      Advance();
      node = Make(ExprKind::kUnary, line);
      node->op = op == "neg" ? Op::kNeg : Op::kPos;
      node->name = op;
      // The operand is read without filters, so in "-x|abs" the filter applies to the negated
      // value. Attributes, subscripts and calls are still taken by the operand: "-x.y" negates
      // x.y.
      node->children.push_back(ParseUnary(false));
      node = Done(std::move(node));
    } else {
      node = ParsePrimary();
    }
    node = ParsePostfix(std::move(node));
    if (with_filter) node = ParseFilterExpr(std::move(node));
    return node;
  }

  ExprPtr Literal(Value v, int line) {
    auto e = Make(ExprKind::kLiteral, line);
    e->literal = std::move(v);
    return e;
  }

  ExprPtr ParsePrimary() {
    const Token& t = Cur();
    int line = t.line;
    switch (t.kind) {
      case Tok::kName: {
        std::string n = t.text;
        Advance();
        // Both spellings become literals here, so these names are never looked up as variables.
        if (n == "true" || n == "True") return Literal(Value(true), line);
        if (n == "false" || n == "False") return Literal(Value(false), line);
        if (n == "none" || n == "None") return Literal(Value::None(), line);
        auto e = Make(ExprKind::kName, line);
        e->name = n;
        return e;
      }
      case Tok::kString: {
        std::string s;
        // Adjacent strings are joined at parse time: "a" "b" is the one literal "ab".
        while (Cur().kind == Tok::kString) {
          s += Cur().text;
          Advance();
        }
        return Literal(Value(std::move(s)), line);
      }
      case Tok::kInt: {
        int64_t v = t.int_value;
        Advance();
        return Literal(Value(v), line);
      }
      case Tok::kFloat: {
        double v = t.float_value;
        Advance();
        return Literal(Value(v), line);
      }
      case Tok::kOp:
        if (t.text == "(") {
          Advance();
          // The only place that asks for explicit_parens, and so the only one where "()" is an
          // empty tuple.
          ExprPtr e = ParseTuple(false, true, {}, true);
          ExpectOp(")");
          return e;
        }
        if (t.text == "[") return ParseList();
        if (t.text == "{") return ParseDict();
        break;
      default:
        break;
    }
    Fail(line, base::Sprintf("unexpected %s", Describe(t)));
  }

  ExprPtr ParseList() {
    int line = Cur().line;
    ExpectOp("[");
    auto e = Make(ExprKind::kList, line);
    while (!CurOp("]")) {
      if (!e->children.empty()) ExpectOp(",");
      // Second look at the bracket, after the comma, which permits "[1, 2,]".
      if (CurOp("]")) break;
      e->children.push_back(ParseExpression(true));
    }
    ExpectOp("]");
    return Done(std::move(e));
  }

  ExprPtr ParseDict() {
    int line = Cur().line;
    ExpectOp("{");
    auto e = Make(ExprKind::kDict, line);
    while (!CurOp("}")) {
      if (!e->children.empty()) ExpectOp(",");
      if (CurOp("}")) break;
      // Keys and values alternate in children, so their number is even: {"a": 1, "b": 2} gives
      // four, with the value of the key at index i at i + 1.
      e->children.push_back(ParseExpression(true));
      ExpectOp(":");
      e->children.push_back(ParseExpression(true));
    }
    ExpectOp("}");
    return Done(std::move(e));
  }

  // Each step wraps the node so far as the first child of the next, so a.b[0] is a kGetitem node
  // around a kGetattr node around a.
  ExprPtr ParsePostfix(ExprPtr node) {
    while (true) {
      if (CurOp(".") || CurOp("[")) {
        node = ParseSubscript(std::move(node));
      } else if (CurOp("(")) {
        node = ParseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprPtr ParseFilterExpr(ExprPtr node) {
    while (true) {
      if (CurOp("|")) {
        node = ParseFilter(std::move(node));
      } else if (CurName("is")) {
        // Filters and tests share this loop, so either may follow the other, and "x is eq y|f"
        // filters the result of the test.
        node = ParseTest(std::move(node));
      } else if (CurOp("(")) {
        // ParseFilterName already takes one argument list, so a parenthesis seen here after a
        // filter calls the filter's result, as in "x|f(1)(2)".
        node = ParseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprPtr ParseSubscript(ExprPtr node) {
    int line = Cur().line;
    if (CurOp(".")) {
      Advance();
      if (Cur().kind == Tok::kName) {
        auto e = Make(ExprKind::kGetattr, line);
        e->name = Cur().text;
        Advance();
        e->children.push_back(std::move(node));
        return Done(std::move(e));
      }
      // "x.0" is the same as "x[0]": an item lookup with an integer literal.
      if (Cur().kind == Tok::kInt) {
        auto e = Make(ExprKind::kGetitem, line);
        e->children.push_back(std::move(node));
        e->children.push_back(Literal(Value(Cur().int_value), line));
        Advance();
        return Done(std::move(e));
      }
      Fail(line, base::Sprintf("expected a name or number after '.', got %s", Describe(Cur())));
    }
    ExpectOp("[");
    ExprPtr sub = ParseSubscribed(std::move(node), line);
    ExpectOp("]");
    return sub;
  }

  // Reads what stands between the brackets and leaves "]" to ParseSubscript. Without a colon it is
  // an item lookup. A slice always has four children, the object, start, stop and step, with null
  // for absent parts: "a[1:]" gives a, 1, null, null and "a[::2]" gives a, null, null, 2.
  ExprPtr ParseSubscribed(ExprPtr obj, int line) {
    std::vector<ExprPtr> parts;
    if (CurOp(":")) {
      Advance();
      parts.push_back(nullptr);
    } else {
      ExprPtr key = ParseExpression(true);
      if (!CurOp(":")) {
        auto e = Make(ExprKind::kGetitem, line);
        e->children.push_back(std::move(obj));
        e->children.push_back(std::move(key));
        return Done(std::move(e));
      }
      Advance();
      parts.push_back(std::move(key));
    }
    // A comma also ends the part, but ParseSubscript then fails on it because it expects "]".
    if (CurOp(":") || CurOp("]") || CurOp(",")) {
      parts.push_back(nullptr);
    } else {
      parts.push_back(ParseExpression(true));
    }
    if (CurOp(":")) {
      Advance();
      if (CurOp("]") || CurOp(",")) {
        parts.push_back(nullptr);
      } else {
        parts.push_back(ParseExpression(true));
      }
    } else {
      parts.push_back(nullptr);
    }
    auto e = Make(ExprKind::kSlice, line);
    e->children.push_back(std::move(obj));
    for (auto& p : parts) e->children.push_back(std::move(p));
    return Done(std::move(e));
  }

  // Parses "(args)" into e (children after the first).
  void ParseArgs(Expr* e) {
    // The caller must have pushed the callee, filter input or tested value first, even if null,
    // since arguments are found from index 1. For "f(1, 2, x=3)" the children are f, 1, 2, 3, with
    // x in kwnames; nargs counts the positional ones, and the keyword values follow them in the
    // order of kwnames.
    ExpectOp("(");
    bool first = true;
    std::vector<ExprPtr> kwvals;
    while (!CurOp(")")) {
      if (!first) ExpectOp(",");
      first = false;
      if (CurOp(")")) break;
      if (CurOp("*") || CurOp("**")) Fail(Cur().line, "argument unpacking is not supported");
      // Needs the second token, because "f(x)" and "f(x=1)" both begin with a name.
      if (Cur().kind == Tok::kName && IsOp(Peek(), "=")) {
        e->kwnames.push_back(Cur().text);
        Advance();
        Advance();
        kwvals.push_back(ParseExpression(true));
      } else {
        if (!kwvals.empty()) Fail(Cur().line, "positional argument follows keyword argument");
        e->children.push_back(ParseExpression(true));
        ++e->nargs;
      }
    }
    ExpectOp(")");
    for (auto& k : kwvals) e->children.push_back(std::move(k));
  }

  ExprPtr ParseCall(ExprPtr node) {
    auto e = Make(ExprKind::kCall, Cur().line);
    e->children.push_back(std::move(node));
    ParseArgs(e.get());
    return Done(std::move(e));
  }

  ExprPtr ParseFilter(ExprPtr node) {
    int line = Cur().line;
    ExpectOp("|");
    return ParseFilterName(std::move(node), line);
  }

  ExprPtr ParseFilterName(ExprPtr node, int line) {
    std::string name = ExpectName();
    // Dots are part of the filter name, so "x|first.name" asks for a filter called "first.name";
    // reading an attribute of the result takes parentheses: "(x|first).name".
    while (CurOp(".")) {
      Advance();
      name += "." + ExpectName();
    }
    // Checked at parse time, so an unknown filter fails even in a branch that would not be
    // rendered. With no has_filter callback set, every filter is refused.
    if (!opts_.has_filter || !opts_.has_filter(name)) Fail(line, base::Sprintf("no filter named '%s'", name));
    auto e = Make(ExprKind::kFilter, line);
    e->name = name;
    // Null for a filter in a block set or filter block. The empty slot keeps the arguments at
    // index 1 onward, as for ordinary filters.
    e->children.push_back(std::move(node));
    if (CurOp("(")) ParseArgs(e.get());
    return Done(std::move(e));
  }

  ExprPtr ParseTest(ExprPtr node) {
    int line = Cur().line;
    Advance();  // is
    auto e = Make(ExprKind::kTest, line);
    if (CurName("not")) {
      e->negated = true;
      Advance();
    }
    if (Cur().kind != Tok::kName) Fail(Cur().line, base::Sprintf("expected a test name, got %s", Describe(Cur())));
    std::string name = ExpectName();
    if (!IsKnownTest(name)) Fail(line, base::Sprintf("no test named '%s'", name));
    e->name = name;
    e->children.push_back(std::move(node));
    const Token& t = Cur();
    if (IsOp(t, "(")) {
      ParseArgs(e.get());
    } else if ((t.kind == Tok::kName || t.kind == Tok::kString || t.kind == Tok::kInt || t.kind == Tok::kFloat ||
                IsOp(t, "[") || IsOp(t, "{")) &&
               !(t.kind == Tok::kName && (t.text == "else" || t.text == "or" || t.text == "and" ||
                                          t.text == "if" || t.text == "in" || t.text == "not" || t.text == "is" ||
                                          t.text == "recursive"))) {
      Nest nest(this, t.line);
      // Takes attributes, subscripts and calls but no operators, so "x is eq y.z" compares with
      // y.z, while "x is eq 3 + 1" adds 1 to the result of the test.
      e->children.push_back(ParsePostfix(ParsePrimary()));
      e->nargs = 1;
    }
    return Done(std::move(e));
  }

  const std::string& name_;
  std::vector<Token> toks_;
  const ParseOptions& opts_;
  Template* tmpl_;
  size_t pos_ = 0;
  int nesting_ = 0;
};

}  // namespace

bool IsKnownTest(std::string_view name) {
  for (const char* t : kTests) {
    if (name == t) return true;
  }
  return false;
}

// Returns either a complete template or an error, never a partly filled one. Options are used only
// during the call, through the parser's reference.
base::Result<std::shared_ptr<Template>> ParseTemplate(const std::string& name, std::string_view source,
                                                      const ParseOptions& options) {
  auto toks = Tokenize(name, source);
  if (!toks) return base::Fail(toks.error());
  auto tmpl = std::make_shared<Template>();
  tmpl->name_ = name;
  try {
    Parser p(name, std::move(*toks), options, tmpl.get());
    // Moving the finished body in leaves the statements where they are on the heap, so the
    // pointers in blocks_ still point at them.
    tmpl->body_ = p.ParseAll();
  } catch (const ParseFailure& f) {
    return base::Fail(f.err);
  }
  return tmpl;
}

}  // namespace kpz::tmpl::internal
