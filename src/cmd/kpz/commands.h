// The command handlers behind the dispatcher.
#pragma once

#include <string>

#include "base/io.h"
#include "cmd/kpz/run.h"
#include "config/env.h"

namespace kpz::cmd {

int RunLifecycle(const std::string& action, const Args& args, base::Writer& out,
                 base::Writer& err, const config::Env& env);
int RunProbe(const Args& args, base::Writer& out, base::Writer& err, const config::Env& env);
int RunDoctor(const Args& args, base::Writer& out, base::Writer& err, const config::Env& env);
int RunRender(const Args& args, base::Writer& out, base::Writer& err, const config::Env& env);

}  // namespace kpz::cmd
