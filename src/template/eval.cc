#include "template/eval.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/format.h"
#include "template/filters.h"
#include "template/ops.h"
#include "template/parser.h"

namespace kpz::tmpl::internal {
namespace {

using base::Errorf;
using base::Result;

// Raised inside the evaluator to unwind a failed rendering; never leaves
// Execute (callables and the higher-order filters convert it to errors).
struct EvalFailure {
  base::Error err;
};

// Frames of evaluation (statements and expressions) one rendering may nest,
// across includes; well above what the parser's limits allow one template.
constexpr int kMaxEvalDepth = 1000;

struct Scope {
  Scope* parent = nullptr;
  // An include "without context": neither outer scopes nor the data.
  bool isolated = false;
  std::map<std::string, Value, std::less<>> vars;
};

using BlockChain = std::vector<std::pair<const Stmt*, const Template*>>;

class Evaluator final : public Applier {
 public:
  Evaluator(const Environment& env, const Data& data, std::string* out) : env_(env), data_(data), out_(out) {}

  base::Error Run(const Template& t) {
    try {
      Scope root;
      ExecTemplate(t, &root);
    } catch (const EvalFailure& f) {
      return f.err;
    }
    return nullptr;
  }

  Result<Value> CallFilter(const std::string& name, const Value& input, const std::vector<Value>& args,
                           const Kwargs& kwargs) override {
    return FilterRaw(name, input, args, kwargs);
  }

  Result<bool> CallTest(const std::string& name, const Value& input, const std::vector<Value>& args) override {
    if (!IsKnownTest(name)) return base::Fail(Errorf("no test named '%s'", name));
    return RunTest(name, input, args, [this](std::string_view n) { return env_.FindFilter(n) != nullptr; });
  }

 private:
  class Depth {
   public:
    Depth(Evaluator* e, int line) : e_(e) {
      if (++e_->depth_ > kMaxEvalDepth) e_->Throw(line, "template recursion is too deep");
    }
    ~Depth() { --e_->depth_; }

   private:
    Evaluator* e_;
  };

  struct Frame {
    std::shared_ptr<const Template> parent;
  };

  [[noreturn]] void Throw(int line, const base::Error& err) {
    if (err.As<TemplateError>()) throw EvalFailure{err};
    throw EvalFailure{base::Error(std::make_shared<TemplateError>(cur_->name(), line, err.Text(), err))};
  }
  [[noreturn]] void Throw(int line, std::string msg) {
    throw EvalFailure{base::Error(std::make_shared<TemplateError>(cur_->name(), line, std::move(msg)))};
  }
  template <class T>
  T Check(Result<T> r, int line) {
    if (!r) Throw(line, r.error());
    return std::move(*r);
  }

  void Emit(std::string_view s, int line) {
    if (suppress_) return;
    if (out_->size() + s.size() > env_.limits().max_output_bytes) {
      Throw(line, base::Sprintf("output is over the limit of %d bytes", env_.limits().max_output_bytes));
    }
    out_->append(s);
  }

  // ---- templates and statements

  void ExecTemplate(const Template& t, Scope* scope) {
    const Template* saved_cur = cur_;
    Frame* saved_frame = frame_;
    bool saved_suppress = suppress_;
    cur_ = &t;
    Frame frame;
    frame_ = &frame;
    for (const auto& [name, stmt] : t.blocks_) blocks_[name].emplace_back(stmt, &t);
    ExecBody(t.body_, scope);
    suppress_ = saved_suppress;
    frame_ = saved_frame;
    if (frame.parent) {
      ++include_depth_;
      ExecTemplate(*frame.parent, scope);
      --include_depth_;
    }
    cur_ = saved_cur;
  }

  void ExecBody(const Body& body, Scope* scope) {
    for (const auto& s : body) ExecStmt(*s, scope);
  }

  std::string Capture(const Body& body, Scope* scope) {
    std::string buf;
    std::string* saved = out_;
    out_ = &buf;
    ExecBody(body, scope);
    out_ = saved;
    return buf;
  }

  std::shared_ptr<const Template> Load(const std::string& name, int line, base::Error* not_found) {
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    auto t = env_.GetTemplate(name);
    if (!t) {
      if (t.error().As<TemplateNotFound>() && !t.error().As<TemplateError>()) {
        *not_found = t.error();
        return nullptr;
      }
      Throw(line, t.error());
    }
    cache_.emplace(name, *t);
    return *t;
  }

  void CheckIncludeDepth(int line) {
    if (include_depth_ >= env_.limits().max_include_depth) {
      Throw(line, base::Sprintf("templates nest more than %d levels deep through include or extends",
                                env_.limits().max_include_depth));
    }
  }

  std::vector<std::string> TemplateNames(const Value& v, int line) {
    if (v.is_undefined()) Throw(line, UndefinedError(v));
    std::vector<std::string> names;
    if (v.is_list()) {
      for (const auto& e : v.as_list()) names.push_back(e.Str());
    } else {
      names.push_back(v.Str());
    }
    return names;
  }

  void ExecStmt(const Stmt& s, Scope* scope) {
    Depth depth(this, s.line);
    switch (s.kind) {
      case StmtKind::kOutput:
        Emit(s.text, s.line);
        return;
      case StmtKind::kPrint: {
        Value v = Eval(*s.expr, scope);
        Emit(v.Str(), s.line);
        return;
      }
      case StmtKind::kIf:
        for (size_t i = 0; i < s.conds.size(); ++i) {
          if (Eval(*s.conds[i], scope).Truthy()) {
            ExecBody(s.bodies[i], scope);
            return;
          }
        }
        ExecBody(s.else_body, scope);
        return;
      case StmtKind::kFor:
        ExecFor(s, scope);
        return;
      case StmtKind::kSet:
        Assign(s.target, Eval(*s.expr, scope), scope, s.line);
        return;
      case StmtKind::kSetBlock: {
        Value v(Capture(s.bodies[0], scope));
        for (const auto& f : s.filters) v = ApplyFilterNode(*f, v, scope);
        Assign(s.target, v, scope, s.line);
        return;
      }
      case StmtKind::kInclude: {
        auto names = TemplateNames(Eval(*s.expr, scope), s.line);
        CheckIncludeDepth(s.line);
        std::shared_ptr<const Template> t;
        base::Error not_found;
        for (const auto& n : names) {
          t = Load(n, s.line, &not_found);
          if (t) break;
        }
        if (!t) {
          if (s.ignore_missing) return;
          Throw(s.line, not_found ? not_found : base::NewError("no template to include"));
        }
        Scope inc;
        inc.parent = s.with_context ? scope : nullptr;
        inc.isolated = !s.with_context;
        std::map<std::string, BlockChain, std::less<>> saved_blocks;
        saved_blocks.swap(blocks_);
        ++include_depth_;
        ExecTemplate(*t, &inc);
        --include_depth_;
        blocks_.swap(saved_blocks);
        return;
      }
      case StmtKind::kExtends: {
        if (frame_->parent) Throw(s.line, "extended multiple times");
        auto names = TemplateNames(Eval(*s.expr, scope), s.line);
        CheckIncludeDepth(s.line);
        base::Error not_found;
        auto t = Load(names[0], s.line, &not_found);
        if (!t) Throw(s.line, not_found);
        frame_->parent = t;
        suppress_ = true;
        return;
      }
      case StmtKind::kBlock: {
        if (suppress_) return;
        auto it = blocks_.find(s.text);
        BlockChain chain = it != blocks_.end() ? it->second : BlockChain{{&s, cur_}};
        RenderBlock(chain, 0, scope);
        return;
      }
      case StmtKind::kFilterBlock: {
        Value v(Capture(s.bodies[0], scope));
        for (const auto& f : s.filters) v = ApplyFilterNode(*f, v, scope);
        Emit(v.Str(), s.line);
        return;
      }
      case StmtKind::kWith: {
        Scope ws;
        ws.parent = scope;
        for (const auto& [target, expr] : s.assigns) Assign(target, Eval(*expr, &ws), &ws, s.line);
        ExecBody(s.bodies[0], &ws);
        return;
      }
    }
  }

  void RenderBlock(const BlockChain& chain, size_t idx, Scope* scope) {
    Scope bs;
    bs.parent = scope;
    if (idx + 1 < chain.size()) {
      bs.vars["super"] = Value::Callable("super", [this, chain, idx, scope](const std::vector<Value>&,
                                                                            const Kwargs&) -> Result<Value> {
        std::string buf;
        std::string* saved = out_;
        bool saved_suppress = suppress_;
        const Template* saved_cur = cur_;
        out_ = &buf;
        suppress_ = false;
        try {
          RenderBlock(chain, idx + 1, scope);
        } catch (const EvalFailure& f) {
          out_ = saved;
          suppress_ = saved_suppress;
          cur_ = saved_cur;
          return base::Fail(f.err);
        }
        out_ = saved;
        suppress_ = saved_suppress;
        return Value(std::move(buf));
      });
    }
    const Template* saved_cur = cur_;
    cur_ = chain[idx].second;
    ExecBody(chain[idx].first->bodies[0], &bs);
    cur_ = saved_cur;
  }

  void ExecFor(const Stmt& s, Scope* scope) {
    Value iterable = Eval(*s.expr, scope);
    if (iterable.is_none()) Throw(s.line, "'NoneType' object is not iterable");
    List items = Check(Iterate(iterable), s.line);
    if (s.cond) {
      List kept;
      for (auto& item : items) {
        Scope fs;
        fs.parent = scope;
        Assign(s.target, item, &fs, s.line);
        if (Eval(*s.cond, &fs).Truthy()) kept.push_back(item);
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      ExecBody(s.else_body, scope);
      return;
    }
    int64_t n = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < n; ++i) {
      Scope ls;
      ls.parent = scope;
      Assign(s.target, items[static_cast<size_t>(i)], &ls, s.line);
      Dict loop;
      loop.Set("index", Value(i + 1));
      loop.Set("index0", Value(i));
      loop.Set("revindex", Value(n - i));
      loop.Set("revindex0", Value(n - i - 1));
      loop.Set("first", Value(i == 0));
      loop.Set("last", Value(i == n - 1));
      loop.Set("length", Value(n));
      loop.Set("depth", Value(static_cast<int64_t>(1)));
      loop.Set("depth0", Value(static_cast<int64_t>(0)));
      loop.Set("previtem", i > 0 ? items[static_cast<size_t>(i - 1)]
                                 : Value::Undefined("there is no previous item"));
      loop.Set("nextitem", i + 1 < n ? items[static_cast<size_t>(i + 1)] : Value::Undefined("there is no next item"));
      loop.Set("cycle", Value::Callable("cycle", [i](const std::vector<Value>& args, const Kwargs&) -> Result<Value> {
                 if (args.empty()) return base::Fail(base::NewError("no items for cycling given"));
                 return args[static_cast<size_t>(i) % args.size()];
               }));
      ls.vars["loop"] = Value(std::move(loop));
      ExecBody(s.bodies[0], &ls);
    }
  }

  void Assign(const Target& t, const Value& v, Scope* scope, int line) {
    if (!t.attr.empty()) {
      Value ns = Lookup(t.names[0], scope);
      if (!ns.is_namespace()) Throw(line, "cannot assign attribute on non-namespace object");
      ns.mutable_dict().Set(t.attr, v);
      return;
    }
    if (!t.unpack) {
      scope->vars[t.names[0]] = v;
      return;
    }
    if (!v.is_list() && !v.is_string() && !v.is_dict()) {
      Throw(line, base::Sprintf("cannot unpack non-iterable %s object", v.TypeName()));
    }
    List items = Check(Iterate(v), line);
    if (items.size() < t.names.size()) {
      Throw(line, base::Sprintf("not enough values to unpack (expected %d, got %d)", t.names.size(), items.size()));
    }
    if (items.size() > t.names.size()) {
      Throw(line, base::Sprintf("too many values to unpack (expected %d)", t.names.size()));
    }
    for (size_t i = 0; i < items.size(); ++i) scope->vars[t.names[i]] = items[i];
  }

  // ---- names

  Value Lookup(const std::string& name, Scope* scope) {
    bool isolated = false;
    for (Scope* s = scope; s; s = s->parent) {
      auto it = s->vars.find(name);
      if (it != s->vars.end()) return it->second;
      if (s->isolated) {
        isolated = true;
        break;
      }
    }
    if (!isolated) {
      if (const Value* v = data_.Find(name)) return *v;
    }
    if (auto g = Global(name)) return *g;
    return Value::Undefined(base::Sprintf("'%s' is undefined", name));
  }

  std::optional<Value> Global(const std::string& name) {
    if (name == "range") {
      int64_t cap = env_.limits().max_range;
      return Value::Callable("range", [cap](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
        if (!kw.empty()) return base::Fail(base::NewError("range() takes no keyword arguments"));
        if (args.empty() || args.size() > 3) {
          return base::Fail(Errorf("range expected 1 to 3 arguments, got %d", args.size()));
        }
        std::vector<int64_t> n;
        for (const auto& a : args) {
          if (!a.is_int() && !a.is_bool()) {
            return base::Fail(Errorf("'%s' object cannot be interpreted as an integer", a.TypeName()));
          }
          n.push_back(a.is_bool() ? (a.as_bool() ? 1 : 0) : a.as_int());
        }
        int64_t start = n.size() == 1 ? 0 : n[0];
        int64_t stop = n.size() == 1 ? n[0] : n[1];
        int64_t step = n.size() == 3 ? n[2] : 1;
        if (step == 0) return base::Fail(base::NewError("range() arg 3 must not be zero"));
        // Count items without overflow.
        __int128 count = 0;
        if (step > 0 && stop > start) count = ((__int128)stop - start + step - 1) / step;
        if (step < 0 && stop < start) count = ((__int128)start - stop - step - 1) / -(__int128)step;
        if (count > cap) {
          return base::Fail(Errorf("range() would produce %s items, over the limit of %d",
                                   std::to_string(static_cast<long long>(std::min<__int128>(count, INT64_MAX))),
                                   cap));
        }
        List out;
        out.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) out.emplace_back(start + i * step);
        return Value(std::move(out));
      });
    }
    if (name == "dict") {
      return Value::Callable("dict", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
        Dict d;
        if (args.size() > 1) return base::Fail(base::NewError("dict expected at most 1 argument"));
        if (!args.empty()) {
          if (!args[0].is_dict()) return base::Fail(base::NewError("dict() argument must be a dict"));
          d = args[0].as_dict();
        }
        for (const auto& [k, v] : kw) d.Set(k, v);
        return Value(std::move(d));
      });
    }
    if (name == "namespace") {
      return Value::Callable("namespace", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
        Dict d;
        if (args.size() > 1) return base::Fail(base::NewError("namespace expected at most 1 argument"));
        if (!args.empty()) {
          if (!args[0].is_dict()) return base::Fail(base::NewError("namespace() argument must be a dict"));
          d = args[0].as_dict();
        }
        for (const auto& [k, v] : kw) d.Set(k, v);
        return Value::Namespace(std::move(d));
      });
    }
    if (name == "joiner") {
      return Value::Callable("joiner", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
        ArgBinder b("joiner()", args, kw, {"sep"});
        if (auto err = b.Check()) return base::Fail(err);
        std::string sep = b.GetOr(0, Value(", ")).Str();
        auto used = std::make_shared<bool>(false);
        return Value::Callable("joiner", [sep, used](const std::vector<Value>&, const Kwargs&) -> Result<Value> {
          if (!*used) {
            *used = true;
            return Value("");
          }
          return Value(sep);
        });
      });
    }
    return std::nullopt;
  }

  // ---- expressions

  Value Eval(const Expr& e, Scope* scope) {
    Depth depth(this, e.line);
    switch (e.kind) {
      case ExprKind::kLiteral:
        return e.literal;
      case ExprKind::kName:
        return Lookup(e.name, scope);
      case ExprKind::kList:
      case ExprKind::kTuple: {
        List l;
        l.reserve(e.children.size());
        for (const auto& c : e.children) l.push_back(Eval(*c, scope));
        return e.kind == ExprKind::kTuple ? Value::Tuple(std::move(l)) : Value(std::move(l));
      }
      case ExprKind::kDict: {
        Dict d;
        for (size_t i = 0; i + 1 < e.children.size(); i += 2) {
          Value k = Eval(*e.children[i], scope);
          if (!k.is_string()) {
            Throw(e.children[i]->line, base::Sprintf("dict keys must be strings, not '%s'", k.TypeName()));
          }
          d.Set(k.as_string(), Eval(*e.children[i + 1], scope));
        }
        return Value(std::move(d));
      }
      case ExprKind::kUnary: {
        Value v = Eval(*e.children[0], scope);
        if (e.name == "not") return Value(!v.Truthy());
        return Check(UnaryOp(e.name, v), e.line);
      }
      case ExprKind::kBinary: {
        Value l = Eval(*e.children[0], scope);
        if (e.name == "and") return l.Truthy() ? Eval(*e.children[1], scope) : l;
        if (e.name == "or") return l.Truthy() ? l : Eval(*e.children[1], scope);
        Value r = Eval(*e.children[1], scope);
        return Check(BinaryOp(e.name, l, r, env_.limits().max_output_bytes), e.line);
      }
      case ExprKind::kCompare: {
        Value left = Eval(*e.children[0], scope);
        for (size_t i = 0; i < e.ops.size(); ++i) {
          Value right = Eval(*e.children[i + 1], scope);
          if (!CompareOp(e.ops[i], left, right, e.line)) return Value(false);
          left = std::move(right);
        }
        return Value(true);
      }
      case ExprKind::kCond: {
        if (Eval(*e.children[1], scope).Truthy()) return Eval(*e.children[0], scope);
        if (e.children[2]) return Eval(*e.children[2], scope);
        return Value::Undefined(base::Sprintf(
            "the inline if-expression on line %d evaluated to false and no else section was defined.", e.line));
      }
      case ExprKind::kGetattr:
        return Check(GetAttr(Eval(*e.children[0], scope), e.name), e.line);
      case ExprKind::kGetitem: {
        Value obj = Eval(*e.children[0], scope);
        Value key = Eval(*e.children[1], scope);
        return Check(GetItem(obj, key), e.line);
      }
      case ExprKind::kSlice: {
        Value obj = Eval(*e.children[0], scope);
        auto part = [&](size_t i) -> std::optional<Value> {
          if (!e.children[i]) return std::nullopt;
          return Eval(*e.children[i], scope);
        };
        auto a = part(1);
        auto b = part(2);
        auto c = part(3);
        return Check(Slice(obj, a, b, c), e.line);
      }
      case ExprKind::kCall: {
        Value callee = Eval(*e.children[0], scope);
        std::vector<Value> args;
        Kwargs kwargs;
        EvalArgs(e, scope, &args, &kwargs);
        if (callee.is_undefined()) Throw(e.line, UndefinedError(callee));
        if (!callee.is_callable()) Throw(e.line, base::Sprintf("'%s' object is not callable", callee.TypeName()));
        return Check(callee.as_callable()(args, kwargs), e.line);
      }
      case ExprKind::kFilter:
        return ApplyFilterNode(e, e.children[0] ? Eval(*e.children[0], scope) : Value(), scope);
      case ExprKind::kTest: {
        Value v = Eval(*e.children[0], scope);
        std::vector<Value> args;
        Kwargs kwargs;
        EvalArgs(e, scope, &args, &kwargs);
        if (!kwargs.empty()) Throw(e.line, "tests take no keyword arguments");
        bool r = Check(CallTest(e.name, v, args), e.line);
        return Value(e.negated ? !r : r);
      }
    }
    return Value();
  }

  void EvalArgs(const Expr& e, Scope* scope, std::vector<Value>* args, Kwargs* kwargs) {
    size_t n = static_cast<size_t>(e.nargs);
    for (size_t i = 0; i < n; ++i) args->push_back(Eval(*e.children[1 + i], scope));
    for (size_t i = 0; i < e.kwnames.size(); ++i) {
      kwargs->emplace_back(e.kwnames[i], Eval(*e.children[1 + n + i], scope));
    }
  }

  bool CompareOp(const std::string& op, const Value& a, const Value& b, int line) {
    if (op == "==") return a == b;
    if (op == "!=") return !(a == b);
    if (op == "in") return Check(Contains(b, a), line);
    if (op == "notin") return !Check(Contains(b, a), line);
    int c = Check(Compare(a, b), line);
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }

  Value ApplyFilterNode(const Expr& f, const Value& input, Scope* scope) {
    std::vector<Value> args;
    Kwargs kwargs;
    EvalArgs(f, scope, &args, &kwargs);
    return Check(FilterRaw(f.name, input, args, kwargs), f.line);
  }

  Result<Value> FilterRaw(const std::string& name, const Value& input, const std::vector<Value>& args,
                          const Kwargs& kwargs) {
    const FilterEntry* entry = env_.FindFilter(name);
    if (!entry) return base::Fail(Errorf("no filter named '%s'", name));
    if (entry->hfn) return entry->hfn(*this, input, args, kwargs);
    return entry->fn(input, args, kwargs);
  }

  const Environment& env_;
  const Data& data_;
  std::string* out_;
  const Template* cur_ = nullptr;
  Frame* frame_ = nullptr;
  bool suppress_ = false;
  int depth_ = 0;
  int include_depth_ = 0;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> cache_;
  std::map<std::string, BlockChain, std::less<>> blocks_;
};

}  // namespace

base::Error Execute(const Environment& env, const Template& tmpl, const Data& data, std::string* out) {
  Evaluator ev(env, data, out);
  return ev.Run(tmpl);
}

}  // namespace kpz::tmpl::internal
