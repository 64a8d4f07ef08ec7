// Commands whose handlers are not part of this build yet answer with a coded
// usage failure through the ordinary failure report.
#include "base/format.h"
#include "cmd/kpz/commands.h"
#include "kpzerr/kpzerr.h"

namespace kpz::cmd {
namespace {

int Unavailable(const std::string& name, base::Writer& err, const config::Env& env) {
  audit::Logger log = BootLogger(err, env);
  return Fatal(err, log, 2,
               kpzerr::New("KPZ-USE-0005", kpzerr::kUsage,
                           base::Sprintf("the %s command is not available in this build", name),
                           "upgrade kpz to a build that provides it"));
}

}  // namespace

int RunProbe(const Args&, base::Writer&, base::Writer& err, const config::Env& env) {
  return Unavailable("probe", err, env);
}
int RunDoctor(const Args&, base::Writer&, base::Writer& err, const config::Env& env) {
  return Unavailable("doctor", err, env);
}
int RunRender(const Args&, base::Writer&, base::Writer& err, const config::Env& env) {
  return Unavailable("render", err, env);
}

}  // namespace kpz::cmd
