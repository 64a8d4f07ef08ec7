#include "base/context.h"
#include "base/io.h"
#include "cmd/kpz/register.h"
#include "cmd/kpz/run.h"
#include "config/env.h"

int main(int argc, char** argv) {
  kpz::base::InstallSignalHandlers();  // also ignores SIGPIPE
  kpz::cmd::RegisterProvisioners();
  kpz::cmd::Args args(argv + 1, argv + argc);
  kpz::base::FdWriter out(1), err(2);
  return kpz::cmd::Run(args, out, err, kpz::config::EnvFromOS());
}
