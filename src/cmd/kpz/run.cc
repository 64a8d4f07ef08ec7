/*
 * Turns the first argument into a command handler call and the outcome into a process exit code.
 * Help and diagnostics go to the err writer, which leaves stdout to what a command emits. A
 * command that fails can hand its error to Fatal, which logs it, pads short output and picks the
 * exit code. BootLogger supplies a logger for failures that come before the configuration is
 * known, so it reads its settings straight from the environment.
 */
#include "cmd/kpz/run.h"

#include "base/format.h"
#include "cmd/kpz/commands.h"
#include "kpzerr/kpzerr.h"
#include "kpz_build_info.h"

namespace kpz::cmd {

const char* const kVersion = "0.2.0";

// Longer than 200 bytes by itself, so adding it takes any short message past that mark.
const char* const kStderrNotice =
    "kpz exited non-zero; the error logged above is the failure. A broker truncates script "
    "stderr to its first 200 bytes when no error log URL is configured, and throws on stderr "
    "shorter than that, so this notice pads short messages.";

namespace {

// Usage prints these names in this order, right after the closing line of kUsageHead.
const char* const kSecretVars[] = {"KPZ_TRANSPORT_KEY", "KPZ_TRANSPORT_PASSWORD",
                                   "KPZ_OVRANE_BROKER_API_TOKEN", "KPZ_OVRANE_AUTH_PASSWORD",
                                   "KPZ_KUBE_TOKEN"};

const char kUsageHead[] =
    "kpz \xE2\x80\x94 Tolmere Quarnel\n"
    "\n"
    "Provision user access from a broker permission script and emit the credential\n"
    "payload on stdout. Diagnostics go to stderr; a non-zero exit fails the checkout.\n"
    "\n"
    "Usage:\n"
    "  kpz checkout <protocol> --method <method> [flags]\n"
    "  kpz checkin  <protocol> --method <method> [flags]\n"
    "  kpz probe    [<protocol> [--method <m>]]      can this run here? no side effects; lists "
    "what exists\n"
    "  kpz render   --template <file> [--data -]    jinja rendering on its own\n"
    "  kpz doctor                                   transports, tools, reachability\n"
    "  kpz version\n"
    "\n"
    "Configuration resolves most specific first:\n"
    "  flags -> environment (KPZ_*) -> config file -> defaults\n"
    "\n"
    "The broker's own environment is consumed natively, so a permission script\n"
    "usually passes almost nothing:\n"
    "\n"
    "  #!/bin/sh\n"
    "  exec kpz checkout ssh --method ephemeral-key\n"
    "\n"
    "Secrets are never flags. kpz reads them from the environment, or from a file\n"
    "named by it (any secret variable also accepts a _FILE suffix):\n";

}  // namespace

void Usage(base::Writer& w) {
  std::string text = kUsageHead;
  for (const char* v : kSecretVars) {
    text += "  ";
    text += v;
    text += '\n';
  }
  text += "\nRun `kpz probe` to list what is available.\n";
  w.Write(text).IgnoreError();
}

// An error without a code of its own is classified too, so the log line has a code, category and
// remediation either way.
int Fatal(base::Writer& w, const audit::Logger& log, int fallback, const base::Error& err) {
  kpzerr::Record rec = kpzerr::Classify(err);
  if (!rec) {
    // Nothing failed; a caller bug, but never report success as failure text.
    rec = kpzerr::Classify(base::NewError("fatal called without an error"));
  }
  // When the record wraps a cause, the cause's text is logged in place of the record's message.
  std::string text = rec->Cause ? rec->Cause.Text() : rec->Message;
  // Redacting before the size test below makes the test count the text as it is logged.
  if (log && log.redactor()) text = log.redactor()->Redact(text);
  log.Error("kpz failed", {{"code", rec->Code},
                           {"category", rec->Category},
                           {"error", text},
                           {"remediation", rec->Remediation}});
  // KPZ-INT-0001 says nothing about the kind of failure, so the caller's fallback decides; other
  // codes bring their own exit code.
  int code = rec->Code == "KPZ-INT-0001" ? fallback : rec->ExitCode();
  // Counts the error text and the remediation, not the rest of the log line: 199 bytes gets the
  // notice, 200 does not.
  if (text.size() + rec->Remediation.size() < 200) {
    w.Write(std::string(kStderrNotice) + "\n").IgnoreError();
  }
  return code;
}

audit::Logger BootLogger(base::Writer& w, const config::Env& env) {
  auto get = [&](const char* k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  std::string level = get("KPZ_LOG_LEVEL");
  if (level.empty()) level = "info";
  return audit::Logger::New(&w, audit::ParseLevel(level), audit::ParseFormat(get("KPZ_LOG_FORMAT")),
                            audit::NewRedactor());
}

// The modified mark belongs to the VCS record alone, so a build_rev never carries it. A
// 40-character revision is cut to its first 12.
std::string VersionStringFrom(const std::string& build_rev, const std::string& vcs_rev,
                              bool vcs_modified) {
  std::string rev = build_rev;
  bool modified = false;
  if (rev.empty()) {
    rev = vcs_rev;
    modified = vcs_modified;
  }
  if (rev.size() > 12) rev.resize(12);
  if (rev.empty()) return kVersion;
  return base::Sprintf(modified ? "%s (%s, modified)" : "%s (%s)", kVersion, rev);
}

std::string VersionString() {
  // Text other than exactly "true" counts as unmodified.
  return VersionStringFrom(KPZ_BUILD_REVISION, KPZ_VCS_REVISION,
                           std::string(KPZ_VCS_MODIFIED) == "true");
}

int Run(const Args& args, base::Writer& out, base::Writer& err, const config::Env& env) {
  // Must come before args[0] is read, which an empty list does not have.
  if (args.empty()) {
    Usage(err);
    return 2;
  }
  const std::string& cmd = args[0];
  Args rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    Usage(err);
    return 0;
  }
  if (cmd == "checkout" || cmd == "checkin") return RunLifecycle(cmd, rest, out, err, env);
  if (cmd == "probe") return RunProbe(rest, out, err, env);
  if (cmd == "doctor") return RunDoctor(rest, out, err, env);
  if (cmd == "render") return RunRender(rest, out, err, env);
  if (cmd == "version") {
    // The version is requested output, so it goes to stdout, unlike the help text.
    out.Write(VersionString() + "\n").IgnoreError();
    return 0;
  }
  err.Write(base::Sprintf("%s: unknown command %q\n\n", "KPZ-USE-0001", cmd)).IgnoreError();
  Usage(err);
  return 2;
}

}  // namespace kpz::cmd
