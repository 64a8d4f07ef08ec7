#include "cmd/kpz/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"
#include "provision/registry.h"

namespace kpz::cmd {

std::string TakeProtocolArgument(Args& args) {
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return "";
  std::string protocol = std::move(args[0]);
  args.erase(args.begin());
  return protocol;
}

std::expected<ParsedArgs, int> ParseReportArgs(FlagSet& fs, const Args& args,
                                               base::Writer& err, const config::Env& env) {
  auto folded = FoldFlagsIntoEnv(args, KnownFlagNames(), env);
  if (!folded) {
    return std::unexpected(
        Fatal(err, BootLogger(err, env), kpzerr::ExitCodeFor(folded.error()), folded.error()));
  }
  ParsedArgs parsed;
  if (base::Error e = ParseCommonFlags(fs, folded->args, &parsed.flags)) {
    return std::unexpected(2);
  }
  parsed.env = std::move(folded->env);
  return parsed;
}

std::expected<config::Config, int> ResolveForReport(const ParsedArgs& parsed,
                                                    const secretref::Registry& refs,
                                                    base::Writer& err, std::string_view action) {
  // Expressions are rendered before the configuration (and so its timeout)
  // is known: the timeout flag bounds them, else KPZ_TIMEOUT, else the
  // default; a signal ends them too.
  auto [timeout, bad] = config::NewParams(parsed.env).Duration("timeout", std::chrono::seconds(25));
  if (parsed.flags.Timeout) timeout = *parsed.flags.Timeout;
  if (bad || timeout <= base::Duration(0)) timeout = std::chrono::seconds(25);
  base::Context ctx = base::Context::Background().WithSignals().WithTimeout(timeout);
  auto rendered = RenderEnvExpressions(parsed.env, BootLogger(err, parsed.env),
                                       [&] { return NewTemplateRenderer(ctx); });
  if (!rendered) return std::unexpected(Fatal(err, BootLogger(err, parsed.env), 3, rendered.error()));
  auto resolved =
      config::Resolve(ctx, action, *rendered, &refs, parsed.flags);
  if (!resolved) return std::unexpected(Fatal(err, BootLogger(err, *rendered), 3, resolved.error()));
  return std::move(*resolved);
}

audit::Logger ReportLogger(base::Writer& err, const config::Config& cfg) {
  return audit::Logger::New(&err, audit::ParseLevel(cfg.Log.Level),
                            audit::ParseFormat(cfg.Log.Format), audit::NewRedactor());
}

CleanupGuard::~CleanupGuard() {
  if (base::Error e = cfg_.Cleanup()) log_.Warn("removing the temporary directory", {{"error", e}});
}

std::string KindList(const std::vector<transport::Kind>& kinds) {
  return base::JoinStrings(kinds, ",");
}

std::string OrNotSet(std::string_view value) {
  return value.empty() ? std::string("NOT SET") : std::string(value);
}

std::string PadRight(std::string_view text, size_t width) {
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    int size = 0;
    base::DecodeRune(text.substr(i), &size);
    i += size > 0 ? static_cast<size_t>(size) : 1;
    ++runes;
  }
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::vector<std::string> NonBlankLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(text, "\n")) {
    if (!base::TrimSpace(line).empty()) out.push_back(line);
  }
  return out;
}

void ListProvisioners(base::Writer& w) {
  std::vector<provision::Provisioner*> all = provision::Default().All();
  if (all.empty()) {
    w.Write("no provisioners are registered in this build\n").IgnoreError();
    return;
  }
  std::string text = "registered protocols and methods:\n";
  for (provision::Provisioner* p : all) {
    text += "  " + PadRight(p->Protocol(), 10) + " " + PadRight(p->Method(), 16) + " " +
            PadRight(KindList(p->Transports()), 16) + " " + p->Description() + "\n";
  }
  text += "\nRESTCONF and vendor network devices are deliberately unbuilt; ARCHITECTURE.md says why.\n";
  w.Write(text).IgnoreError();
}

namespace {

// The tools a local account method runs, and where a host keeps them when
// the search path does not reach them.
constexpr std::string_view kLocalTools[] = {"useradd", "userdel", "visudo", "chpasswd", "sudo"};
constexpr std::string_view kSystemDirs[] = {"/usr/sbin", "/sbin", "/usr/local/sbin"};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first PATH entry holding an executable of that name. Relative
// entries (an empty one means ".") are skipped: a tool found through them
// would depend on the working directory.
std::string LookPath(std::string_view name, std::string_view path_env) {
  if (path_env.empty()) return {};
  for (const std::string& dir : base::Split(path_env, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace

void ReportLocalTools(base::Writer& w, std::string_view path_env) {
  std::string text;
  for (std::string_view tool : kLocalTools) {
    std::string label = PadRight(std::string(tool) + ":", 16);
    std::string found = LookPath(tool, path_env);
    if (!found.empty()) {
      text += "  " + label + " " + found + "\n";
      continue;
    }
    std::string off_path;
    for (std::string_view dir : kSystemDirs) {
      std::string candidate = std::string(dir) + "/" + std::string(tool);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) {
        off_path = candidate;
        break;
      }
    }
    if (!off_path.empty()) {
      text += "  " + label + " " + off_path + " (present but not on PATH)\n";
    } else {
      text += "  " + label + " not found\n";
    }
  }
  w.Write(text).IgnoreError();
}

}  // namespace kpz::cmd
