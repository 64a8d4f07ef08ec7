// The front half of every command that takes flags: parameter flags folded
// into the environment as KPZ_ variables, the common flags parsed into
// config::Flags, and the KPZ_ parameters that hold template expressions
// rendered once. Callers run FoldFlagsIntoEnv, ParseCommonFlags, then
// RenderEnvExpressions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audit/logger.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "config/env.h"
#include "config/flags.h"
#include "config/params.h"
#include "secretref/secretref.h"

namespace kpz::cmd {

// ---------------------------------------------------------------------------
// A small flag parser with Go's command-line rules: one or two leading
// dashes, the value after "=" or as the next argument, boolean flags take a
// value only after "=", "--" ends the flags, parsing stops at the first bare
// argument, and the last occurrence of a flag wins.

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores text; an error is reported by the flag set.
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag needs no value.
  virtual bool IsBoolFlag() const { return false; }
  // The value's type name in the help ("string", "int", "duration"; empty
  // for booleans).
  virtual std::string TypeName() const = 0;
};

// A flag holding a value of type T.
template <class T>
class TypedFlag : public FlagValue {
 public:
  T value{};
};

// A text flag; the value as given.
class StringFlag : public TypedFlag<std::string> {
 public:
  base::Error Set(std::string_view text) override {
    value = std::string(text);
    return nullptr;
  }
  std::string String() const override { return value; }
  std::string TypeName() const override { return "string"; }
};

class FlagSet {
 public:
  // Messages and help go to output (not owned; null writes nowhere).
  FlagSet(std::string name, base::Writer* output);

  // Defines a flag; def is the default shown in the help.
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string def, std::string help);

  // Parses the arguments. On an error the message and the usage are written
  // to the output and the error (the message alone) is returned.
  base::Error Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag appeared on the command line.
  bool Seen(std::string_view name) const { return seen_.contains(std::string(name)); }
  FlagValue* Lookup(std::string_view name) const;
  // Every defined name, sorted.
  std::vector<std::string> Names() const;

  const std::string& name() const { return name_; }
  base::Writer* Output() const { return out_; }
  void Write(std::string_view text) const;
  // "Usage of NAME:" and the flag list.
  void Usage() const;
  // One entry per flag, sorted by name, as "  -name type\n    \thelp (default x)".
  void PrintDefaults() const;

 private:
  struct Def {
    std::unique_ptr<FlagValue> value;
    std::string def;
    std::string help;
  };
  base::Error Fail(std::string message);
  // Parses one argument; false when parsing ends there.
  base::Result<bool> ParseOne();

  std::string name_;
  base::Writer* out_;
  std::map<std::string, Def> defs_;
  std::set<std::string> seen_;
  std::vector<std::string> args_;
};

// ---------------------------------------------------------------------------
// The common flags

enum class FlagKind { kText, kInt, kDuration, kBool };

using FlagField = std::variant<std::optional<std::string> config::Flags::*,
                               std::optional<int64_t> config::Flags::*,
                               std::optional<base::Duration> config::Flags::*,
                               std::optional<bool> config::Flags::*>;

struct CommonFlag {
  std::string_view name;
  FlagKind kind;
  std::string_view def;  // shown in the help only
  std::string_view help;
  FlagField field;
};

// The 19 common flags, in their defined order; this table drives their
// definition, the set of names and the filling of config::Flags.
const std::vector<CommonFlag>& CommonFlags();
// Their names.
const std::set<std::string>& KnownFlagNames();

// "KPZ_" + the name upper-cased with "-" turned into "_".
std::string ParamEnvName(std::string_view flag);

// True when the name marks a secret: audit::IsSensitiveKey, or the name in
// upper case holds KEY, PASSWORD, PASSWD, TOKEN, SECRET, CREDENTIAL,
// PASSPHRASE or AUTH.
bool IsSecretParam(std::string_view name);

// KPZ-USE-0004 when a secret-named parameter carries anything but a secret
// reference other than literal://.
base::Error CheckNotLiteralSecret(std::string_view env_name, std::string_view value);

struct Folded {
  std::vector<std::string> args;  // for the flag parser
  config::Env env;                // the environment with parameter flags set
};
// Moves every flag that is not a common flag into a copy of env as a KPZ_
// parameter. KPZ-USE-0004 for a parameter flag without a value or with a
// literal credential.
base::Result<Folded> FoldFlagsIntoEnv(const std::vector<std::string>& args,
                                      const std::set<std::string>& common,
                                      const config::Env& env);

// Defines the common flags on fs and parses args into *dst. A common flag
// whose value is a secret reference lands in dst->References (name with
// underscores) instead of its field; the last occurrence decides. A parser
// error is returned as is (already written with the usage); leftover
// arguments write "unexpected arguments: %s" and the flag list and give
// the plain error "unexpected arguments". On failure *dst is left empty.
base::Error ParseCommonFlags(FlagSet& fs, const std::vector<std::string>& args,
                             config::Flags* dst);

// The invocation's secret-reference registry: the local schemes and, where
// this build has them, the cloud stores.
secretref::Registry NewSecretRegistry();

// ---------------------------------------------------------------------------
// Parameter expressions

// Starts with "KPZ_", is not KPZ_USERNAME, and does not mark a secret. The
// broker's identity variables (KPZ_USER_EMAIL, KPZ_TRANSACTION_ID,
// KPZ_SESSION_ID) are outside input and never rendered either.
bool IsRenderableParam(std::string_view name);
// Whether some renderable variable holds a template expression.
bool AnyExpression(const config::Env& env);

// The data every parameter expression sees.
struct ExpressionData {
  std::string email;
  std::string domain;
  std::string local_part;
  std::string username;
  std::string session_id;
  std::string protocol;
  std::string method;
  std::map<std::string, std::string> params;
};
ExpressionData ExpressionContext(const config::Env& env);

// The non-secret parameters by short lower-case name (KPZ_ dropped).
std::map<std::string, std::string> ParamMap(const config::Params& params);

// The seam to the template engine: renders one inline expression (text,
// name for messages, data) to its trimmed result.
using InlineRenderer = std::function<base::Result<std::string>(
    std::string_view text, std::string_view name, const ExpressionData& data)>;
// Makes the renderer; called only when some expression needs rendering.
using RendererFactory = std::function<base::Result<InlineRenderer>()>;
// The renderer over the template engine; every rendering stops when ctx
// ends (its deadline passes or a signal cancels it).
base::Result<InlineRenderer> NewTemplateRenderer(const base::Context& ctx = base::Context::Background());

// Renders every renderable KPZ_ variable whose value is an expression, each
// against the values as they came in. KPZ-CFG-0007 when no renderer can be
// made; "evaluating %s: %w" when an expression fails. Without a factory,
// the template engine with no bound of its own.
base::Result<config::Env> RenderEnvExpressions(const config::Env& env, const audit::Logger& log,
                                               const RendererFactory& make = {});

}  // namespace kpz::cmd
