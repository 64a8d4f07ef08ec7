// Pieces shared by the commands: the front half that turns the command line
// into a resolved configuration (checkout, checkin, probe, doctor), and the
// small formatting helpers of the reports of probe and doctor.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "base/io.h"
#include "cmd/kpz/flags.h"
#include "cmd/kpz/run.h"
#include "config/config.h"
#include "config/env.h"
#include "config/flags.h"
#include "secretref/secretref.h"
#include "transport/transport.h"

namespace kpz::cmd {

// The command line after the parameter flags were folded into the
// environment and the common flags parsed.
struct ParsedArgs {
  config::Env env;
  config::Flags flags;
};

// Takes a leading argument that is not a flag off args and gives it (the
// protocol named positionally), or "" when there is none.
std::string TakeProtocolArgument(Args& args);

// FoldFlagsIntoEnv then ParseCommonFlags on fs. On failure the exit code:
// the fold's own code after the failure report, or 2 for a parser error
// (the parser has written its message).
std::expected<ParsedArgs, int> ParseReportArgs(FlagSet& fs, const Args& args,
                                               base::Writer& err, const config::Env& env);

// RenderEnvExpressions then Resolve for action. On failure the exit code
// after the failure report (fallback 3).
std::expected<config::Config, int> ResolveForReport(const ParsedArgs& parsed,
                                                    const secretref::Registry& refs,
                                                    base::Writer& err, std::string_view action);

// The invocation's logger from the configured level and format.
audit::Logger ReportLogger(base::Writer& err, const config::Config& cfg);

// Removes the configuration's private directory when the command ends.
class CleanupGuard {
 public:
  CleanupGuard(config::Config& cfg, const audit::Logger& log) : cfg_(cfg), log_(log) {}
  ~CleanupGuard();
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  config::Config& cfg_;
  const audit::Logger& log_;
};

// The kinds joined by "," with no spaces.
std::string KindList(const std::vector<transport::Kind>& kinds);
// The value, or "NOT SET" when it is empty.
std::string OrNotSet(std::string_view value);
// The text padded on the right with blanks to width characters (runes).
std::string PadRight(std::string_view text, size_t width);
// The lines of text that hold more than white space.
std::vector<std::string> NonBlankLines(std::string_view text);

// The table of every registered provisioner.
void ListProvisioners(base::Writer& w);

// Where each local account tool is: on the search path (path_env, the
// PATH value), in one of the system directories off the path, or nowhere.
void ReportLocalTools(base::Writer& w, std::string_view path_env);

}  // namespace kpz::cmd
