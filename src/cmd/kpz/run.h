// Process entry: command dispatch, help text, the failure report and the
// version string.
#pragma once

#include <string>
#include <vector>

#include "audit/logger.h"
#include "base/error.h"
#include "base/io.h"
#include "config/env.h"

namespace kpz::cmd {

using Args = std::vector<std::string>;

// Dispatches on the first argument; gives the process exit code.
int Run(const Args& args, base::Writer& out, base::Writer& err, const config::Env& env);

// Writes the help text.
void Usage(base::Writer& w);

// Logs the failed run as one "kpz failed" line, pads short stderr with the
// notice, and gives the exit code (fallback for KPZ-INT-0001).
int Fatal(base::Writer& w, const audit::Logger& log, int fallback, const base::Error& err);

// The logger for failures before the configuration is resolved.
audit::Logger BootLogger(base::Writer& w, const config::Env& env);

// "0.2.0", or "0.2.0 (rev)" / "0.2.0 (rev, modified)".
std::string VersionString();
// The same from explicit parts; build_rev wins over the VCS record.
std::string VersionStringFrom(const std::string& build_rev, const std::string& vcs_rev,
                              bool vcs_modified);

extern const char* const kVersion;
extern const char* const kStderrNotice;

}  // namespace kpz::cmd
