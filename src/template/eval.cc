/*
 * Walks a parsed template's statement tree and appends the text it produces to a string. One
 * Evaluator serves one rendering: ExecTemplate runs a body, ExecStmt handles its statements, and
 * Eval computes their expressions, resolving names through linked scopes, then the data, then the
 * globals. Nested renderings such as macros share the evaluator's output target, current template,
 * suppression and escaping mode, so they change these under a Saved guard. Failures travel as
 * EvalFailure exceptions, which callables turn into Result errors and Check turns back. With
 * extends, the child runs first and registers its blocks, then the parent runs and renders them.
 */
#include "template/eval.h"

#include <algorithm>
#include <charconv>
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
  // Filled by the Throw overloads, which make sure a TemplateError with a template name and line
  // is part of it.
  base::Error err;
};

// Frames of evaluation (statements and expressions) one rendering may nest,
// across includes, macros and recursive loops.
constexpr int kMaxEvalDepth = 1000;
// The run's context is asked every this many steps.
constexpr uint32_t kContextEvery = 256;

// Variables of one level: a template, a loop, a macro call, a with block.
// Few names live at each level, so a flat list beats a tree.
struct Scope;
using ScopePtr = std::shared_ptr<Scope>;

// Find and Set look at this level alone; Evaluator::Lookup does the walk through the parents. An
// assignment inside a loop or with block therefore leaves an outer variable of the same name as it
// was.
struct Scope {
  ScopePtr parent;
  // An include or import without context: neither outer scopes nor the data.
  bool isolated = false;
  std::vector<std::pair<std::string, Value>> vars;

  // The pointer goes into vars and holds until the vector grows or is cleared, so copy the value
  // before setting another name.
  Value* Find(std::string_view name) {
    for (auto& [k, v] : vars) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  void Set(const std::string& name, Value v) {
    if (Value* p = Find(name)) {
      *p = std::move(v);
    } else {
      vars.emplace_back(name, std::move(v));
    }
  }
};

// The new level shares ownership of its parent, so an outer scope lives as long as an inner one or
// a callable still uses it.
ScopePtr Child(const ScopePtr& parent) {
  auto s = std::make_shared<Scope>();
  s->parent = parent;
  return s;
}

using BlockChain = std::vector<std::pair<const Stmt*, const Template*>>;

class Evaluator;

// The loop variable: one object per loop, advanced in place on every
// iteration, as Jinja2's LoopContext is.
class LoopObject final : public Object {
 public:
  // outer is null unless the loop is recursive. That works because CallLoop refuses a
  // non-recursive loop before it touches the scope.
  LoopObject(Evaluator* ev, const Stmt* stmt, ScopePtr outer, int depth, bool autoescape)
      : ev_(ev), stmt_(stmt), outer_(std::move(outer)), depth_(depth), autoescape_(autoescape) {}

  std::string TypeName() const override { return "LoopContext"; }
  std::string Str() const override { return base::Sprintf("<LoopContext %d/%d>", index0_ + 1, length()); }
  Result<Value> GetAttr(const std::string& name) const override;
  bool Callable() const override { return true; }
  Result<Value> Call(const std::vector<Value>& args, const Kwargs& kwargs) const override;

  // Must come before the first SetIndex, and not during an iteration, as RunLoop holds a reference
  // to items_. The last line empties the optional inside the shared holder, so changed() starts
  // afresh while the holder itself stays.
  void Reset(List items) {
    items_ = std::move(items);
    index0_ = 0;
    changed_holder_->reset();
  }
  // Moves the one shared object on. A template that keeps `loop` in a namespace sees the kept
  // value advance too.
  void SetIndex(int64_t i) { index0_ = i; }
  const List& items() const { return items_; }
  int64_t length() const { return static_cast<int64_t>(items_.size()); }

 private:
  // Borrowed, like stmt_: both pointers hold for the length of the rendering, so a loop object
  // must not be called after its evaluator is gone.
  Evaluator* ev_;
  const Stmt* stmt_;
  ScopePtr outer_;
  int depth_;
  bool autoescape_;
  List items_;
  int64_t index0_ = 0;
  // The arguments of the last loop.changed() call.
  std::shared_ptr<std::optional<List>> changed_holder_ = std::make_shared<std::optional<List>>();
};

// A macro, or the caller of a call block.
class MacroObject final : public Object {
 public:
  // All of this is recorded where the macro is defined, not where it is called: the scope its body
  // reads, the template its errors name, and the escaping mode it renders under.
  MacroObject(Evaluator* ev, const Stmt* stmt, std::string name, ScopePtr closure, const Template* tmpl,
              bool autoescape)
      : ev_(ev), stmt_(stmt), name_(std::move(name)), closure_(std::move(closure)), tmpl_(tmpl),
        autoescape_(autoescape) {}

  std::string TypeName() const override { return "Macro"; }
  std::string Str() const override { return "<Macro '" + name_ + "'>"; }
  Result<Value> GetAttr(const std::string& name) const override {
    if (name == "name") return Value(name_);
    if (name == "arguments") {
      List l;
      for (const auto& p : stmt_->params) l.emplace_back(p);
      return Value::Tuple(std::move(l));
    }
    if (name == "catch_kwargs") return Value(stmt_->uses.kwargs);
    if (name == "catch_varargs") return Value(stmt_->uses.varargs);
    if (name == "caller") return Value(stmt_->uses.caller);
    return Object::GetAttr(name);
  }
  bool Callable() const override { return true; }
  Result<Value> Call(const std::vector<Value>& args, const Kwargs& kwargs) const override;

 private:
  Evaluator* ev_;
  const Stmt* stmt_;
  std::string name_;
  ScopePtr closure_;
  const Template* tmpl_;
  bool autoescape_;
};

// What an import gives: the template's exported top-level names.
class ModuleObject final : public Object {
 public:
  ModuleObject(std::string name, Dict exports, std::string body)
      : name_(std::move(name)), exports_(std::move(exports)), body_(std::move(body)) {}
  std::string TypeName() const override { return "TemplateModule"; }
  const std::string& name() const { return name_; }
  // A module prints as what its template rendered.
  std::string Str() const override { return body_; }
  // A name that is not exported gives an undefined value instead of an error, so a template can
  // test for it.
  Result<Value> GetAttr(const std::string& name) const override {
    if (const Value* v = exports_.Find(name)) return *v;
    return Value::Undefined(base::Sprintf("'<Template Module %s>' has no attribute '%s'", Value(name_).Repr(), name));
  }
  const Dict& exports() const { return exports_; }

 private:
  std::string name_;
  Dict exports_;
  std::string body_;
};

// cycler(*items): next(), reset(), current.
class CyclerObject final : public Object {
 public:
  // Needs at least one item: `current` indexes the list and next() takes a remainder by its size.
  // The cycler() global refuses an empty argument list.
  explicit CyclerObject(List items) : items_(std::move(items)), pos_(std::make_shared<size_t>(0)) {}
  std::string TypeName() const override { return "Cycler"; }
  Result<Value> GetAttr(const std::string& name) const override {
    // The callables below capture the shared position and a copy of the items, so they work
    // without the cycler itself, and those taken from one cycler all move the same position.
    auto pos = pos_;
    List items = items_;
    if (name == "current") return items_[*pos_];
    if (name == "items") return Value(items_);
    if (name == "next") {
      return Value::Callable("next", [pos, items](const std::vector<Value>& a, const Kwargs& k) -> Result<Value> {
        if (!a.empty() || !k.empty()) return base::Fail(base::NewError("next() takes no arguments"));
        // Hands out the current item and then moves on: with items a and b, successive calls give
        // a, b, a while the position goes 0, 1, 0, 1.
        Value v = items[*pos];
        *pos = (*pos + 1) % items.size();
        return v;
      });
    }
    if (name == "reset") {
      return Value::Callable("reset", [pos](const std::vector<Value>& a, const Kwargs& k) -> Result<Value> {
        if (!a.empty() || !k.empty()) return base::Fail(base::NewError("reset() takes no arguments"));
        *pos = 0;
        return Value::None();
      });
    }
    return Object::GetAttr(name);
  }

 private:
  List items_;
  std::shared_ptr<size_t> pos_;
};

// joiner(sep=", "): "" on the first call, the separator afterwards.
class JoinerObject final : public Object {
 public:
  explicit JoinerObject(std::string sep) : sep_(std::move(sep)), used_(std::make_shared<bool>(false)) {}
  std::string TypeName() const override { return "Joiner"; }
  bool Callable() const override { return true; }
  Result<Value> Call(const std::vector<Value>& a, const Kwargs& k) const override {
    if (!a.empty() || !k.empty()) return base::Fail(base::NewError("joiner() takes no arguments"));
    // The flag sits behind a pointer because Call is const yet has to remember that the first call
    // took place.
    if (!*used_) {
      *used_ = true;
      return Value("");
    }
    return Value(sep_);
  }

 private:
  std::string sep_;
  std::shared_ptr<bool> used_;
};

// `self`: the blocks of the template being rendered, callable by name.
class SelfObject final : public Object {
 public:
  // Attribute lookups go to the evaluator's BlockValue, so `self` shows the blocks registered at
  // the moment of access.
  SelfObject(Evaluator* ev, std::string name) : ev_(ev), name_(std::move(name)) {}
  std::string TypeName() const override { return "TemplateReference"; }
  std::string Str() const override { return "<TemplateReference " + Value(name_).Repr() + ">"; }
  Result<Value> GetAttr(const std::string& name) const override;

 private:
  Evaluator* ev_;
  std::string name_;
};

// Builds the whole list at once, which is why cap bounds the item count. Booleans count as 0 and
// 1; other non-integers are errors.
Result<Value> Range(int64_t cap, const std::vector<Value>& args, const Kwargs& kw) {
  if (!kw.empty()) return base::Fail(base::NewError("range() takes no keyword arguments"));
  if (args.empty() || args.size() > 3) return base::Fail(Errorf("range expected 1 to 3 arguments, got %d", args.size()));
  int64_t n[3] = {0, 0, 1};
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    if (!a.is_int() && !a.is_bool()) {
      return base::Fail(Errorf("'%s' object cannot be interpreted as an integer", a.TypeName()));
    }
    n[i] = a.is_bool() ? (a.as_bool() ? 1 : 0) : a.as_int();
  }
  // A single argument is the stop, not the start: range(5) runs from 0 to 4.
  int64_t start = args.size() == 1 ? 0 : n[0];
  int64_t stop = args.size() == 1 ? n[0] : n[1];
  int64_t step = args.size() == 3 ? n[2] : 1;
  if (step == 0) return base::Fail(base::NewError("range() arg 3 must not be zero"));
  // Counted and stepped in 128 bits: no bound of int64 overflows.
  __int128 count = 0;
  // Division rounded up, so a last partial step still counts: range(0, 10, 3) gives (10 - 0 + 3 -
  // 1) / 3 = 4 items, namely 0, 3, 6, 9.
  if (step > 0 && stop > start) count = ((__int128)stop - start + step - 1) / step;
  // The same with the signs turned: range(5, 0, -2) gives (5 - 0 + 2 - 1) / 2 = 3 items, namely 5,
  // 3, 1. A step pointing away from stop leaves the count at 0.
  if (step < 0 && stop < start) count = ((__int128)start - stop - step - 1) / -(__int128)step;
  // Tested before the reserve below, so an oversized range costs no memory. The message clamps the
  // count to INT64_MAX, since the full int64 span holds more items than that type can express.
  if (count > cap) {
    return base::Fail(Errorf("range() would produce %s items, over the limit of %d",
                             std::to_string(static_cast<long long>(std::min<__int128>(count, INT64_MAX))), cap));
  }
  List out;
  out.reserve(static_cast<size_t>(count));
  for (__int128 i = 0; i < count; ++i) out.emplace_back(static_cast<int64_t>(start + i * step));
  return Value(std::move(out));
}

// Lookup consults these last, so a variable or a data entry of the same name hides a global.
Dict MakeGlobals(int64_t range_cap) {
  Dict g;
  g.Set("range", Value::Callable("range", [range_cap](const std::vector<Value>& a, const Kwargs& k) {
          return Range(range_cap, a, k);
        }));
  g.Set("dict", Value::Callable("dict", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
          Dict d;
          if (args.size() > 1) return base::Fail(base::NewError("dict expected at most 1 argument"));
          if (!args.empty()) {
            if (!args[0].is_dict()) return base::Fail(base::NewError("dict() argument must be a dict"));
            d = args[0].as_dict();
          }
          // Keywords are applied after the positional dict, so they win on a shared key:
          // dict({'a': 1}, a=2) holds a = 2.
          for (const auto& [k, v] : kw) d.Set(k, v);
          return Value(std::move(d));
        }));
  g.Set("namespace", Value::Callable("namespace", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
          Dict d;
          if (args.size() > 1) return base::Fail(base::NewError("namespace expected at most 1 argument"));
          if (!args.empty()) {
            if (!args[0].is_dict()) return base::Fail(base::NewError("namespace() argument must be a dict"));
            d = args[0].as_dict();
          }
          for (const auto& [k, v] : kw) d.Set(k, v);
          // Unlike a plain dict, a namespace can be the target of an attribute assignment; Assign
          // checks for that kind.
          return Value::Namespace(std::move(d));
        }));
  g.Set("joiner", Value::Callable("joiner", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
          ArgBinder b("joiner()", args, kw, {"sep"});
          if (auto err = b.Check()) return base::Fail(err);
          return Value::FromObject(std::make_shared<JoinerObject>(b.GetOr(0, Value(", ")).Str()));
        }));
  g.Set("cycler", Value::Callable("cycler", [](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
          if (!kw.empty()) return base::Fail(base::NewError("cycler() takes no keyword arguments"));
          if (args.empty()) return base::Fail(base::NewError("at least one item has to be provided"));
          return Value::FromObject(std::make_shared<CyclerObject>(args));
        }));
  return g;
}

// State of a single rendering. It is an Applier so that higher-order filters, which receive the
// evaluator, can call other filters and tests by name.
class Evaluator final : public Applier {
 public:
  Evaluator(const Environment& env, const Data& data, const base::Context* ctx, std::string* out)
      : env_(env), data_(data), ctx_(ctx), out_(out), globals_(MakeGlobals(env.limits().max_range)) {
    // The bound on a single built value follows the output limit. Run puts this budget in force
    // through BudgetScope.
    budget_.max_each = env.limits().max_output_bytes;
  }

  ~Evaluator() {
    // Macros, recursive loops and super() hold the scopes they were made in,
    // and those scopes may hold them: emptying every such scope and its
    // parents ends the cycles.
    for (auto& w : pinned_) {
      // The pins are weak, so scopes already gone are skipped. Holding s as a strong pointer keeps
      // a level alive while clearing its values drops references that may have been its last.
      for (ScopePtr s = w.lock(); s; s = s->parent) s->vars.clear();
    }
  }

  // The outermost catch: a failure that reaches this point is returned as an error, not thrown to
  // the caller of Execute.
  base::Error Run(const Template& t) {
    BudgetScope budget(&budget_);
    try {
      auto root = std::make_shared<Scope>();
      // Kept so that blocks called through `self` see the top-level variables, wherever the call
      // is made.
      self_scope_ = root;
      globals_.Set("self", Value::FromObject(std::make_shared<SelfObject>(this, t.name())));
      ExecTemplate(t, root);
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
    // Unknown names are reported here before RunTest. The lambda lets a test ask whether this
    // environment has a given filter.
    if (!IsKnownTest(name)) return base::Fail(Errorf("no test named '%s'", name));
    return RunTest(name, input, args, [this](std::string_view n) { return env_.FindFilter(n) != nullptr; });
  }

  bool Autoescape() const override { return autoescape_; }

  // Renders a macro's body with its arguments bound (see MacroObject).
  Result<Value> CallMacro(const Stmt& m, const std::string& name, const ScopePtr& closure, const Template* tmpl,
                          bool autoescape, const std::vector<Value>& args_in, const Kwargs& kwargs_in) {
    // Arguments are bound in a fixed order: positions, keywords for the remaining parameters, then
    // the special names caller, kwargs and varargs. What is left over is an error. These errors
    // return plain, and the Check in CallValue adds the call's template and line.
    try {
      Depth depth(this, m.line);
      Tick(m.line);
      const size_t nparams = m.params.size();
      // A copy, because take() removes each name it binds; whatever remains afterwards matched no
      // parameter.
      Kwargs kwargs = kwargs_in;
      auto take = [&](const std::string& k, Value* v) {
        for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
          if (it->first == k) {
            *v = std::move(it->second);
            kwargs.erase(it);
            return true;
          }
        }
        return false;
      };
      auto scope = Child(closure);
      std::vector<std::optional<Value>> bound(nparams);
      bool found_caller = false;
      for (size_t i = 0; i < nparams; ++i) {
        // A parameter filled by position leaves a keyword of the same name untaken. For m(a), the
        // call m(1, a=2) thus leaves a=2 over, which goes into kwargs if the body reads that and
        // is an error otherwise.
        if (i < args_in.size()) {
          bound[i] = args_in[i];
          if (m.params[i] == "caller") found_caller = true;
          continue;
        }
        Value v;
        if (take(m.params[i], &v)) bound[i] = std::move(v);
        if (m.params[i] == "caller") found_caller = true;
      }
      // found_caller tells that caller is a declared parameter, with or without a value. Otherwise
      // a body that reads it gets the call block's macro, or an undefined value it can test.
      // Taking it here, ahead of the next step, keeps it out of the kwargs dict.
      if (m.uses.caller && !found_caller) {
        Value c;
        if (!take("caller", &c)) c = Value::Undefined("No caller defined");
        scope->Set("caller", c);
      }
      if (m.uses.kwargs) {
        Dict d;
        for (auto& [k, v] : kwargs) d.Set(k, v);
        scope->Set("kwargs", Value(std::move(d)));
      } else if (!kwargs.empty()) {
        if (kwargs.front().first == "caller") {
          return base::Fail(Errorf("macro '%s' was invoked with two values for the special caller argument. "
                                   "This is most likely a bug.", name));
        }
        return base::Fail(Errorf("macro '%s' takes no keyword argument '%s'", name, kwargs.front().first));
      }
      // Extra positions are accepted only when the body reads varargs: five arguments for two
      // parameters put three in the tuple. Without varargs they are an error.
      if (m.uses.varargs) {
        List extra;
        for (size_t i = nparams; i < args_in.size(); ++i) extra.push_back(args_in[i]);
        scope->Set("varargs", Value::Tuple(std::move(extra)));
      } else if (args_in.size() > nparams) {
        return base::Fail(Errorf("macro '%s' takes not more than %d argument(s)", name, nparams));
      }
      // From here on, defaults and body run as part of the defining template, so their errors
      // carry its name and their output follows its escaping mode.
      Saved saved(this);
      cur_ = tmpl;
      autoescape_ = autoescape;
      // Parameters are bound in order; a default may read the ones before it.
      for (size_t i = 0; i < nparams; ++i) {
        if (bound[i]) {
          scope->Set(m.params[i], std::move(*bound[i]));
        } else if (m.defaults[i]) {
          scope->Set(m.params[i], Eval(*m.defaults[i], scope));
        } else {
          // A missing argument is not an error in itself; the message surfaces if the body uses
          // the value in a way that needs a real one.
          scope->Set(m.params[i], Value::Undefined(base::Sprintf("parameter '%s' was not provided", m.params[i])));
        }
      }
      std::string text = Capture(m.bodies[0], scope);
      // With autoescape on, the body's values were escaped as they were written. Value::Safe stops
      // the caller from escaping the text a second time.
      return autoescape ? Value::Safe(std::move(text)) : Value(std::move(text));
    } catch (const EvalFailure& f) {
      return base::Fail(f.err);
    }
  }

  // {{ self.name() }}: the named block as this rendering renders it.
  Result<Value> BlockValue(const std::string& name) {
    auto it = blocks_.find(name);
    if (it == blocks_.end()) return Value::Undefined(base::Sprintf("no block named '%s'", name));
    // Copied into the callable, because blocks_ is swapped out during includes and imports and may
    // have changed by the time of the call.
    BlockChain chain = it->second;
    // The callable holds this scope and can be stored in it, which makes a cycle; pinning lets the
    // destructor break it.
    Pin(self_scope_);
    ScopePtr scope = self_scope_;
    return Value::Callable(name, [this, chain, scope](const std::vector<Value>&, const Kwargs&) -> Result<Value> {
      std::string buf;
      try {
        Saved saved(this);
        out_ = &buf;
        // Lets the block produce text even in a child template that is past its extends tag, where
        // output is otherwise discarded.
        suppress_ = false;
        RenderBlock(chain, 0, scope);
      } catch (const EvalFailure& f) {
        return base::Fail(f.err);
      }
      return Captured(std::move(buf));
    });
  }

  // A recursive loop's body over another iterable, one level deeper.
  Result<Value> CallLoop(const Stmt& s, const ScopePtr& outer, int depth, bool autoescape,
                         const std::vector<Value>& args, const Kwargs& kwargs) {
    // This check also guards the scope pointer, which is null for loops not marked recursive.
    if (!s.recursive) {
      return base::Fail(base::NewError("The loop must be marked 'recursive' to be called recursively."));
    }
    if (args.size() != 1 || !kwargs.empty()) return base::Fail(base::NewError("loop() takes exactly one argument"));
    try {
      Depth d(this, s.line);
      std::string buf;
      {
        Saved saved(this);
        out_ = &buf;
        suppress_ = false;
        autoescape_ = autoescape;
        // Each call goes one level down: loop(item.children) in an outermost loop, depth 1, runs
        // with loop.depth 2.
        RunLoop(s, args[0], outer, depth + 1);
      }
      return autoescape ? Value::Safe(std::move(buf)) : Value(std::move(buf));
    } catch (const EvalFailure& f) {
      return base::Fail(f.err);
    }
  }

 private:
  // Counts one nested frame for as long as the object lives. Statements, expressions, macro calls
  // and recursive loops all add to the same counter.
  class Depth {
   public:
    Depth(Evaluator* e, int line) : e_(e) {
      if (++e_->depth_ > kMaxEvalDepth) {
        // A constructor that throws gets no destructor call, so the count is taken back by hand.
        // Without this it would stay one too high after a callable turned the failure into an
        // error.
        --e_->depth_;
        e_->Throw(line, "template recursion is too deep");
      }
    }
    ~Depth() { --e_->depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

   private:
    Evaluator* e_;
  };

  // One per running template. The extends tag fills in the parent, and ExecTemplate runs it once
  // the child's body has ended.
  struct Frame {
    std::shared_ptr<const Template> parent;
  };

  [[noreturn]] void Throw(int line, const base::Error& err) {
    // An error that already has a position goes through unchanged, so the innermost template and
    // line are reported, not those of the calls around it.
    if (err.As<TemplateError>()) throw EvalFailure{err};
    throw EvalFailure{base::Error(std::make_shared<TemplateError>(cur_->name(), line, err.Text(), err))};
  }
  [[noreturn]] void Throw(int line, std::string msg) {
    throw EvalFailure{base::Error(std::make_shared<TemplateError>(cur_->name(), line, std::move(msg)))};
  }
  template <class T>
  T Check(Result<T> r, int line) {
    // The bridge from Result errors to exceptions; line is used when the error has no position
    // yet.
    if (!r) Throw(line, r.error());
    return std::move(*r);
  }

  // Every so often: has the run's deadline passed or was it cancelled?
  void Tick(int line) {
    // The context is asked at steps 256, 512 and so on, which keeps the cost per step low.
    // Wrapping of the counter does not disturb this, as 2^32 is a multiple of 256. A null context
    // is not asked.
    if (++ticks_ % kContextEvery != 0 || !ctx_) return;
    if (base::Error err = ctx_->Err()) Throw(line, base::Errorf("rendering stopped: %w", err));
  }

  void Emit(std::string_view s, int line) {
    // In a child template past its extends tag the statements still run, so assignments and macros
    // take effect, but their text goes nowhere.
    if (suppress_) return;
    // Measures the current target, so each captured body is counted from zero and then again when
    // its text is emitted. Output of exactly the limit is allowed.
    if (out_->size() + s.size() > env_.limits().max_output_bytes) {
      Throw(line, base::Sprintf("output is over the limit of %d bytes", env_.limits().max_output_bytes));
    }
    out_->append(s);
  }

  void EmitValue(const Value& v, int line) {
    if (suppress_) return;
    switch (v.kind()) {
      case Value::Kind::kString:
        // Strings not marked with Value::Safe are escaped while autoescape is on; marked ones go
        // out as they are.
        if (autoescape_ && !v.is_safe()) {
          Emit(EscapeHTML(v.as_string()), line);
        } else {
          Emit(v.as_string(), line);
        }
        return;
      // Digits and a minus sign need no escaping, so integers skip it and the string they would
      // need. The longest int64 takes 20 characters.
      case Value::Kind::kInt: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), v.as_int());
        Emit(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), line);
        return;
      }
      // An undefined value prints as nothing instead of failing.
      case Value::Kind::kUndefined:
        return;
      default:
        Emit(autoescape_ ? EscapeHTML(v.Str()) : v.Str(), line);
    }
  }

  // ---- templates and statements

  void ExecTemplate(const Template& t, const ScopePtr& scope) {
    const Template* saved_cur = cur_;
    Frame* saved_frame = frame_;
    bool saved_suppress = suppress_;
    bool saved_auto = autoescape_;
    cur_ = &t;
    // Each template starts with escaping off, whatever the mode of the one that included, imported
    // or extended it. An autoescape block turns it on.
    autoescape_ = false;
    Frame frame;
    frame_ = &frame;
    // Registered before the body runs. A child comes before its parent, so each chain runs from
    // the most derived block to the base: if both define `title`, entry 0 is the child's and entry
    // 1 the parent's.
    for (const auto& [name, stmt] : t.blocks_) blocks_[name].emplace_back(stmt, &t);
    ExecBody(t.body_, scope);
    // Has to precede the parent's run: the child's extends tag switched suppression on, and the
    // parent's text must get through.
    suppress_ = saved_suppress;
    frame_ = saved_frame;
    if (frame.parent) {
      ++include_depth_;
      // The parent runs in the child's scope, so names the child set at top level are visible
      // there. Raising the depth counts each extends as a level, which ends a template that
      // extends itself.
      ExecTemplate(*frame.parent, scope);
      --include_depth_;
    }
    cur_ = saved_cur;
    autoescape_ = saved_auto;
  }

  void ExecBody(const Body& body, const ScopePtr& scope) {
    for (const auto& s : body) ExecStmt(*s, scope);
  }

  // Renders a body into a buffer of its own, in the current escaping mode. buf is declared before
  // saved, so out_ is pointed back to the old target before buf goes away.
  std::string Capture(const Body& body, const ScopePtr& scope) {
    std::string buf;
    Saved saved(this);
    out_ = &buf;
    suppress_ = false;
    ExecBody(body, scope);
    return buf;
  }

  // Text captured under autoescape was escaped on its way into the buffer, so it is marked to go
  // out unchanged later.
  Value Captured(std::string text) const { return autoescape_ ? Value::Safe(std::move(text)) : Value(std::move(text)); }

  // A missing template gives null and fills *not_found, leaving the caller free to try another
  // name. Other failures, such as a syntax error, are thrown at once.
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
    // Beyond sparing a second parse, the cache owns the templates for the rest of the rendering.
    // Macros, loops and block chains hold raw pointers into their trees.
    cache_.emplace(name, *t);
    return *t;
  }

  // Takes the first candidate that exists. If none does, the error of the last one tried is
  // thrown; an empty list has its own message.
  std::shared_ptr<const Template> LoadOne(const Value& v, int line) {
    auto names = TemplateNames(v, line);
    CheckIncludeDepth(line);
    base::Error not_found;
    for (const auto& n : names) {
      if (auto t = Load(n, line, &not_found)) return t;
    }
    Throw(line, not_found ? not_found : base::NewError("no template to load"));
  }

  void CheckIncludeDepth(int line) {
    if (include_depth_ >= env_.limits().max_include_depth) {
      Throw(line, base::Sprintf("templates nest more than %d levels deep through include, import or extends",
                                env_.limits().max_include_depth));
    }
  }

  // A single value gives one name, a list gives candidates in order. An undefined value is refused
  // here, before its text could pass for a template name.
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

  // Runs a template for its exports (import): a scope of its own, its output
  // dropped.
  Value ImportModule(const Stmt& s, const ScopePtr& scope) {
    auto t = LoadOne(Eval(*s.expr, scope), s.line);
    auto mod = std::make_shared<Scope>();
    mod->parent = s.with_context ? scope : nullptr;
    // The null parent hides the outer variables; the flag is what makes Lookup skip the data as
    // well.
    mod->isolated = !s.with_context;
    std::map<std::string, BlockChain, std::less<>> saved_blocks;
    // The module works with an empty block map, so its blocks do not join the chains of the
    // importing template when names match. The map is swapped back after the run.
    saved_blocks.swap(blocks_);
    std::string sink;
    {
      Saved saved(this);
      // The text goes to a private buffer, so importing prints nothing; it becomes what the module
      // object prints as.
      out_ = &sink;
      suppress_ = false;
      ++include_depth_;
      ExecTemplate(*t, mod);
      --include_depth_;
    }
    blocks_.swap(saved_blocks);
    Dict exports;
    for (const auto& [k, v] : mod->vars) {
      // Names starting with an underscore stay private to the module.
      if (!k.starts_with("_")) exports.Set(k, v);
    }
    return Value::FromObject(std::make_shared<ModuleObject>(t->name(), std::move(exports), std::move(sink)));
  }

  void ExecStmt(const Stmt& s, const ScopePtr& scope) {
    Depth depth(this, s.line);
    Tick(s.line);
    switch (s.kind) {
      case StmtKind::kOutput:
        Emit(s.text, s.line);
        return;
      case StmtKind::kPrint:
        EmitValue(Eval(*s.expr, scope), s.line);
        return;
      case StmtKind::kIf:
        // conds and bodies run in parallel, and the first true condition ends the search. Bodies
        // run in the surrounding scope, so a name set inside an if remains set after it.
        for (size_t i = 0; i < s.conds.size(); ++i) {
          if (Eval(*s.conds[i], scope).Truthy()) {
            ExecBody(s.bodies[i], scope);
            return;
          }
        }
        ExecBody(s.else_body, scope);
        return;
      case StmtKind::kFor:
        RunLoop(s, Eval(*s.expr, scope), scope, 1);
        return;
      case StmtKind::kSet:
        Assign(s.target, Eval(*s.expr, scope), scope, s.line);
        return;
      case StmtKind::kSetBlock: {
        Value v = Captured(Capture(s.bodies[0], scope));
        // Filters run left to right, each fed the result of the one before; the last result is
        // assigned.
        for (const auto& f : s.filters) v = ApplyFilterNode(*f, v, scope);
        Assign(s.target, v, scope, s.line);
        return;
      }
      case StmtKind::kInclude: {
        // LoadOne does not fit here, because it throws when nothing is found, while ignore_missing
        // has to turn that case into no output.
        auto names = TemplateNames(Eval(*s.expr, scope), s.line);
        CheckIncludeDepth(s.line);
        std::shared_ptr<const Template> t;
        base::Error not_found;
        for (const auto& n : names) {
          t = Load(n, s.line, &not_found);
          if (t) break;
        }
        if (!t) {
          // Covers absent templates only: one that exists but fails to parse has already thrown in
          // Load.
          if (s.ignore_missing) return;
          Throw(s.line, not_found ? not_found : base::NewError("no template to include"));
        }
        // The included template gets its own level: with context it reads the variables around it,
        // but what it sets is gone when it ends.
        auto inc = std::make_shared<Scope>();
        inc->parent = s.with_context ? scope : nullptr;
        inc->isolated = !s.with_context;
        std::map<std::string, BlockChain, std::less<>> saved_blocks;
        saved_blocks.swap(blocks_);
        ++include_depth_;
        ExecTemplate(*t, inc);
        --include_depth_;
        blocks_.swap(saved_blocks);
        return;
      }
      case StmtKind::kExtends: {
        // A set parent means an extends tag already ran in this template.
        if (frame_->parent) Throw(s.line, "extended multiple times");
        frame_->parent = LoadOne(Eval(*s.expr, scope), s.line);
        // The parent is loaded now but runs after the rest of the child. Text the child wrote
        // before the tag has already gone out; what follows is dropped.
        suppress_ = true;
        return;
      }
      case StmtKind::kBlock: {
        // In a child past its extends tag a block is a definition, not output; the parent renders
        // it where its own block of that name stands.
        if (suppress_) return;
        auto it = blocks_.find(s.text);
        BlockChain chain = it != blocks_.end() ? it->second : BlockChain{{&s, cur_}};
        RenderBlock(chain, 0, scope);
        return;
      }
      case StmtKind::kFilterBlock: {
        Value v = Captured(Capture(s.bodies[0], scope));
        for (const auto& f : s.filters) v = ApplyFilterNode(*f, v, scope);
        // Goes through EmitValue, so with autoescape on, a filter that returns a string without
        // the mark gets its result escaped here.
        EmitValue(v, s.line);
        return;
      }
      case StmtKind::kWith: {
        auto ws = Child(scope);
        // Values are computed in the outer scope and stored in the new one, so in `with a=1, b=a`
        // the second reads the outer a.
        for (const auto& [target, expr] : s.assigns) Assign(target, Eval(*expr, scope), ws, s.line);
        ExecBody(s.bodies[0], ws);
        return;
      }
      case StmtKind::kMacro:
        // The scope holds the macro and the macro holds the scope, a cycle that Pin records for
        // the destructor.
        scope->Set(s.text, Value::FromObject(
                               std::make_shared<MacroObject>(this, &s, s.text, Pin(scope), cur_, autoescape_)));
        return;
      case StmtKind::kCallBlock: {
        const Expr& call = *s.expr;
        // The call is taken apart here instead of going through Eval, because the block's body
        // must be added to its arguments.
        Value callee = Eval(*call.children[0], scope);
        std::vector<Value> args;
        Kwargs kwargs;
        EvalArgs(call, scope, &args, &kwargs);
        // The body becomes a macro named caller whose closure is the scope of the call block, so
        // it reads the variables there and not those of the macro that invokes it.
        kwargs.emplace_back("caller", Value::FromObject(std::make_shared<MacroObject>(
                                          this, &s, "caller", Pin(scope), cur_, autoescape_)));
        EmitValue(CallValue(callee, args, kwargs, call.line), s.line);
        return;
      }
      case StmtKind::kImport:
        scope->Set(s.text, ImportModule(s, scope));
        return;
      case StmtKind::kFromImport: {
        Value mod = ImportModule(s, scope);
        // The cast holds because ImportModule returns a ModuleObject in every case where it
        // returns.
        const auto& exports = static_cast<const ModuleObject&>(mod.as_object()).exports();
        for (const auto& [name, alias] : s.imports) {
          if (const Value* v = exports.Find(name)) {
            scope->Set(alias, *v);
          } else {
            // A missing name does not fail the import; the alias becomes undefined, with a message
            // that tells where it should have come from.
            scope->Set(alias, Value::Undefined(base::Sprintf(
                                  "the template %s (imported on line %d) does not export the requested name %s",
                                  Value(static_cast<const ModuleObject&>(mod.as_object()).name()).Repr(),
                                  s.line, Value(name).Repr())));
          }
        }
        return;
      }
      case StmtKind::kAutoescape: {
        // The expression is still evaluated under the old mode. If the body throws, the last line
        // is skipped, and the Saved guard of an enclosing callable puts the mode back.
        bool saved = autoescape_;
        autoescape_ = Eval(*s.expr, scope).Truthy();
        ExecBody(s.bodies[0], scope);
        autoescape_ = saved;
        return;
      }
    }
  }

  // Renders entry idx of a chain in a fresh scope, so what a block sets does not leave it. In a
  // chain of three, super() in entry 0 renders entry 1, whose super() renders entry 2; the last
  // entry gets no super.
  void RenderBlock(const BlockChain& chain, size_t idx, const ScopePtr& scope) {
    auto bs = Child(scope);
    if (idx + 1 < chain.size()) {
      Pin(scope);
      // Captures the outer scope, not bs, so the parent's version of the block does not see names
      // the child's version set.
      bs->Set("super", Value::Callable("super", [this, chain, idx, scope](const std::vector<Value>&,
                                                                          const Kwargs&) -> Result<Value> {
        std::string buf;
        try {
          Saved saved(this);
          out_ = &buf;
          suppress_ = false;
          RenderBlock(chain, idx + 1, scope);
        } catch (const EvalFailure& f) {
          return base::Fail(f.err);
        }
        return Captured(std::move(buf));
      }));
    }
    const Template* saved_cur = cur_;
    // A block may come from another template than the one running, and errors inside it should
    // name the one that defines it.
    cur_ = chain[idx].second;
    ExecBody(chain[idx].first->bodies[0], bs);
    cur_ = saved_cur;
  }

  void RunLoop(const Stmt& s, const Value& iterable, const ScopePtr& scope, int depth) {
    if (iterable.is_none()) Throw(s.line, "'NoneType' object is not iterable");
    // The iterable is turned into a complete list before the first pass, which is how loop.length,
    // loop.last and loop.nextitem are known from the start.
    List items = Check(Iterate(iterable), s.line);
    auto ls = Child(scope);
    if (s.cond) {
      // The filter sees the loop variable but not yet `loop`.
      List kept;
      // The filter runs over all items before the first body, so the loop counts only what is
      // kept: 1 to 5 filtered for even numbers leaves 2 and 4, with loop.length 2.
      for (auto& item : items) {
        Tick(s.line);
        ls->vars.clear();
        Assign(s.target, item, ls, s.line);
        if (Eval(*s.cond, ls).Truthy()) kept.push_back(item);
      }
      items = std::move(kept);
    }
    // Reached both for an empty iterable and when the filter rejected everything. The else body
    // runs in the outer scope, without `loop`.
    if (items.empty()) {
      ExecBody(s.else_body, scope);
      return;
    }
    // Only a recursive loop needs the outer scope later, so others neither hold nor pin it.
    auto loop = std::make_shared<LoopObject>(this, &s, s.recursive ? Pin(scope) : nullptr, depth, autoescape_);
    loop->Reset(std::move(items));
    const List& list = loop->items();
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
      Tick(s.line);
      // Assignments of one iteration do not carry into the next.
      ls->vars.clear();
      // Appended without a search, which is sound because vars was just cleared. It goes in before
      // the target, so a target itself named loop replaces it.
      ls->vars.emplace_back("loop", Value::FromObject(loop));
      loop->SetIndex(static_cast<int64_t>(i));
      Assign(s.target, list[i], ls, s.line);
      ExecBody(s.bodies[0], ls);
    }
  }

  void Assign(const Target& t, const Value& v, const ScopePtr& scope, int line) {
    if (!t.attr.empty()) {
      // The namespace is found through the whole scope chain and changed in place. This is how a
      // loop body passes a result outward, which a plain assignment cannot do.
      Value ns = Lookup(t.names[0], scope);
      if (!ns.is_namespace()) Throw(line, "cannot assign attribute on non-namespace object");
      // Checked before the store, so on this error the attribute keeps its former value.
      if (MakesCycle(ns, v)) Throw(line, "a namespace cannot hold itself");
      ns.mutable_dict().Set(t.attr, v);
      return;
    }
    if (!t.unpack) {
      scope->Set(t.names[0], v);
      return;
    }
    if (!v.is_list() && !v.is_string() && !v.is_dict()) {
      Throw(line, base::Sprintf("cannot unpack non-iterable %s object", v.TypeName()));
    }
    List items = Check(Iterate(v), line);
    // Both length checks precede the first Set, so a mismatch assigns nothing: unpacking three
    // items into a, b fails with both names unchanged.
    if (items.size() < t.names.size()) {
      Throw(line, base::Sprintf("not enough values to unpack (expected %d, got %d)", t.names.size(), items.size()));
    }
    if (items.size() > t.names.size()) {
      Throw(line, base::Sprintf("too many values to unpack (expected %d)", t.names.size()));
    }
    for (size_t i = 0; i < items.size(); ++i) scope->Set(t.names[i], items[i]);
  }

  // ---- names

  Value Lookup(const std::string& name, const ScopePtr& scope) {
    // Searches from the innermost scope outward, then the data, then the globals. An isolated
    // scope ends the walk and also rules out the data, but globals such as range stay reachable.
    bool isolated = false;
    for (Scope* s = scope.get(); s; s = s->parent.get()) {
      if (Value* v = s->Find(name)) return *v;
      if (s->isolated) {
        isolated = true;
        break;
      }
    }
    if (!isolated) {
      if (const Value* v = data_.Find(name)) return *v;
    }
    if (const Value* g = globals_.Find(name)) return *g;
    // An unknown name is not an error yet: printing it gives nothing, while calling it throws.
    return Value::Undefined(base::Sprintf("'%s' is undefined", name));
  }

  // ---- expressions

  Value CallValue(const Value& callee, const std::vector<Value>& args, const Kwargs& kwargs, int line) {
    // Comes first so that the error tells what was undefined instead of calling it a value that is
    // not callable.
    if (callee.is_undefined()) Throw(line, UndefinedError(callee));
    if (callee.is_function()) return Check(callee.as_callable()(args, kwargs), line);
    if (callee.is_object() && callee.as_object().Callable()) return Check(callee.as_object().Call(args, kwargs), line);
    Throw(line, base::Sprintf("'%s' object is not callable", callee.TypeName()));
  }

  Value Eval(const Expr& e, const ScopePtr& scope) {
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
        // Keys and values alternate in children, so the loop moves in twos and each key is
        // evaluated before its value.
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
        // Handled here because `not` works on the truth of a value of whatever type; the other
        // unary operators go to UnaryOp.
        if (e.op == Op::kNot) return Value(!v.Truthy());
        return Check(UnaryOp(e.name, v), e.line);
      }
      case ExprKind::kBinary: {
        Value l = Eval(*e.children[0], scope);
        // `and` and `or` give back one of the operands, not a boolean, and evaluate the right side
        // only when needed: `0 or 5` is 5, and `0 and f()` is 0 without calling f.
        if (e.op == Op::kAnd) return l.Truthy() ? Eval(*e.children[1], scope) : l;
        if (e.op == Op::kOr) return l.Truthy() ? l : Eval(*e.children[1], scope);
        Value r = Eval(*e.children[1], scope);
        if (e.op == Op::kConcat && autoescape_) return Check(MarkupConcat(l, r), e.line);
        return Check(BinaryOp(e.name, l, r, env_.limits().max_output_bytes), e.line);
      }
      case ExprKind::kCompare: {
        Value left = Eval(*e.children[0], scope);
        // Comparisons chain: `1 < x < 10` tests 1 < x, then x < 10, evaluating x once. The first
        // false result ends it and the remaining operands are not evaluated.
        for (size_t i = 0; i < e.ops.size(); ++i) {
          Value right = Eval(*e.children[i + 1], scope);
          if (!CompareOp(e.ops[i], left, right, e.line)) return Value(false);
          left = std::move(right);
        }
        return Value(true);
      }
      case ExprKind::kCond: {
        // children[1] is the condition although it stands second in the source form `a if c else
        // b`. Only the chosen branch is evaluated.
        if (Eval(*e.children[1], scope).Truthy()) return Eval(*e.children[0], scope);
        if (e.children[2]) return Eval(*e.children[2], scope);
        return Value::Undefined(base::Sprintf(
            "the inline if-expression on line %d evaluated to false and no else section was defined.", e.line));
      }
      case ExprKind::kGetattr: {
        Value obj = Eval(*e.children[0], scope);
        if (obj.is_object()) return Check(obj.as_object().GetAttr(e.name), e.line);
        return Check(GetAttr(obj, e.name), e.line);
      }
      case ExprKind::kGetitem: {
        Value obj = Eval(*e.children[0], scope);
        Value key = Eval(*e.children[1], scope);
        // For objects, obj['name'] means the same as obj.name. Other keys, and values that are not
        // objects, go to GetItem.
        if (obj.is_object() && key.is_string()) return Check(obj.as_object().GetAttr(key.as_string()), e.line);
        return Check(GetItem(obj, key), e.line);
      }
      case ExprKind::kSlice: {
        Value obj = Eval(*e.children[0], scope);
        // An absent part becomes nullopt, which Slice can tell from a part that was written and
        // evaluated to none.
        auto part = [&](size_t i) -> std::optional<Value> {
          if (!e.children[i]) return std::nullopt;
          return Eval(*e.children[i], scope);
        };
        // Separate statements fix the order start, stop, step; C++ leaves the order of evaluation
        // open among function arguments.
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
        return CallValue(callee, args, kwargs, e.line);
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

  // children[0] is the callee or input, so arguments begin at 1. For f(1, 2, k=3) nargs is 2:
  // children[1] and [2] are positional, and children[1 + 2 + 0] belongs to kwnames[0].
  void EvalArgs(const Expr& e, const ScopePtr& scope, std::vector<Value>* args, Kwargs* kwargs) {
    size_t n = static_cast<size_t>(e.nargs);
    args->reserve(n);
    for (size_t i = 0; i < n; ++i) args->push_back(Eval(*e.children[1 + i], scope));
    for (size_t i = 0; i < e.kwnames.size(); ++i) {
      kwargs->emplace_back(e.kwnames[i], Eval(*e.children[1 + n + i], scope));
    }
  }

  bool CompareOp(Op op, const Value& a, const Value& b, int line) {
    switch (op) {
      case Op::kEq:
        return a == b;
      case Op::kNe:
        return !(a == b);
      case Op::kIn:
        // The operands change places: `a in b` asks whether b contains a.
        return Check(Contains(b, a), line);
      case Op::kNotIn:
        return !Check(Contains(b, a), line);
      default:
        break;
    }
    // Only the ordering operators get this far. Compare can fail, for which Check throws, whereas
    // equality above gives a plain answer.
    int c = Check(Compare(a, b), line);
    if (op == Op::kLt) return c < 0;
    if (op == Op::kLe) return c <= 0;
    if (op == Op::kGt) return c > 0;
    return c >= 0;
  }

  // Evaluates the arguments but not children[0]; the caller supplies the input. Set blocks and
  // filter blocks use this to pass text through a row of filters.
  Value ApplyFilterNode(const Expr& f, const Value& input, const ScopePtr& scope) {
    std::vector<Value> args;
    Kwargs kwargs;
    EvalArgs(f, scope, &args, &kwargs);
    return Check(FilterRaw(f.name, input, args, kwargs), f.line);
  }

  Result<Value> FilterRaw(const std::string& name, const Value& input, const std::vector<Value>& args,
                          const Kwargs& kwargs) {
    const FilterEntry* entry = env_.FindFilter(name);
    if (!entry) return base::Fail(Errorf("no filter named '%s'", name));
    // Tried first: an entry with hfn receives the evaluator and can call back into CallFilter and
    // CallTest.
    if (entry->hfn) return entry->hfn(*this, input, args, kwargs);
    return entry->fn(input, args, kwargs);
  }

  // A scope a callable keeps; see ~Evaluator.
  const ScopePtr& Pin(const ScopePtr& s) {
    // Stored as a weak pointer, so pinning does not prolong a scope's life. Pinning the same scope
    // more than once does no harm, as clearing it again changes nothing.
    pinned_.push_back(s);
    return s;
  }

  // Restores the output target, template and escaping mode when a nested
  // rendering (macro, caller, recursive loop, super) ends either way.
  class Saved {
   public:
    // A buffer set as the output target must be declared before this guard, so that it outlives
    // the moment out_ is put back. frame_ and the depth counters are not covered here.
    explicit Saved(Evaluator* e)
        : e_(e), out_(e->out_), cur_(e->cur_), suppress_(e->suppress_), autoescape_(e->autoescape_) {}
    ~Saved() {
      e_->out_ = out_;
      e_->cur_ = cur_;
      e_->suppress_ = suppress_;
      e_->autoescape_ = autoescape_;
    }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;

   private:
    Evaluator* e_;
    std::string* out_;
    const Template* cur_;
    bool suppress_;
    bool autoescape_;
  };

  const Environment& env_;
  const Data& data_;
  const base::Context* ctx_;
  std::vector<std::weak_ptr<Scope>> pinned_;
  // The root scope of the rendering, used by blocks called through `self`.
  ScopePtr self_scope_;
  // Where Emit writes now: the caller's string at first, a local buffer during a capture.
  std::string* out_;
  Dict globals_;
  SizeBudget budget_;
  // The template whose code is running; Throw takes the name for error messages from it, so it
  // must be set before code can fail.
  const Template* cur_ = nullptr;
  Frame* frame_ = nullptr;
  bool suppress_ = false;
  bool autoescape_ = false;
  int depth_ = 0;
  // Levels of include, import and extends now open. CheckIncludeDepth compares it with the limit
  // before a template is run.
  int include_depth_ = 0;
  uint32_t ticks_ = 0;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> cache_;
  // Chains for the template family now running; includes and imports swap in an empty map for
  // their duration.
  std::map<std::string, BlockChain, std::less<>> blocks_;
};

// Computes each value from the current index on access. On the second of three items (i = 1, n =
// 3), index is 2, revindex 2 and revindex0 1.
Result<Value> LoopObject::GetAttr(const std::string& name) const {
  const int64_t n = length();
  const int64_t i = index0_;
  // The first letter narrows the comparisons to a few names, so a new attribute must go under its
  // own letter. Unmatched names, the empty one included, end at the base class.
  switch (name.size() > 0 ? name[0] : 0) {
    case 'i':
      if (name == "index") return Value(i + 1);
      if (name == "index0") return Value(i);
      break;
    case 'r':
      if (name == "revindex") return Value(n - i);
      if (name == "revindex0") return Value(n - i - 1);
      break;
    case 'f':
      if (name == "first") return Value(i == 0);
      break;
    case 'l':
      if (name == "last") return Value(i == n - 1);
      if (name == "length") return Value(n);
      break;
    case 'd':
      if (name == "depth") return Value(static_cast<int64_t>(depth_));
      if (name == "depth0") return Value(static_cast<int64_t>(depth_ - 1));
      break;
    case 'p':
      if (name == "previtem") {
        return i > 0 ? items_[static_cast<size_t>(i - 1)] : Value::Undefined("there is no previous item");
      }
      break;
    case 'n':
      if (name == "nextitem") {
        return i + 1 < n ? items_[static_cast<size_t>(i + 1)] : Value::Undefined("there is no next item");
      }
      break;
    case 'c':
      if (name == "cycle") {
        // The index is captured by value, so a stored cycle stays at the iteration it was taken
        // from. At index0 4 with three arguments, 4 % 3 = 1 picks the second.
        return Value::Callable("cycle", [i](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
          if (!kw.empty()) return base::Fail(base::NewError("cycle() takes no keyword arguments"));
          if (args.empty()) return base::Fail(base::NewError("no items for cycling given"));
          return args[static_cast<size_t>(i) % args.size()];
        });
      }
      if (name == "changed") {
        // A new callable is made on each access, so the last arguments live in a holder shared
        // with the loop. Calls with 5, 5, 6 give true, false, true, the first being true because
        // the holder is empty.
        auto holder = changed_holder_;
        return Value::Callable("changed", [holder](const std::vector<Value>& args, const Kwargs& kw) -> Result<Value> {
          if (!kw.empty()) return base::Fail(base::NewError("changed() takes no keyword arguments"));
          List now(args);
          if (*holder && **holder == now) return Value(false);
          *holder = std::move(now);
          return Value(true);
        });
      }
      break;
  }
  return Object::GetAttr(name);
}

Result<Value> SelfObject::GetAttr(const std::string& name) const { return ev_->BlockValue(name); }

Result<Value> LoopObject::Call(const std::vector<Value>& args, const Kwargs& kwargs) const {
  return ev_->CallLoop(*stmt_, outer_, depth_, autoescape_, args, kwargs);
}

Result<Value> MacroObject::Call(const std::vector<Value>& args, const Kwargs& kwargs) const {
  return ev_->CallMacro(*stmt_, name_, closure_, tmpl_, autoescape_, args, kwargs);
}

}  // namespace

// Each call gets its own evaluator. Its destructor empties the pinned scopes on return, after the
// result has been fixed, so no callable made by the template should be used beyond this call.
base::Error Execute(const Environment& env, const Template& tmpl, const Data& data, const base::Context* ctx,
                    std::string* out) {
  Evaluator ev(env, data, ctx, out);
  return ev.Run(tmpl);
}

}  // namespace kpz::tmpl::internal
