#include "cmd/kpz/register.h"

namespace kpz::cmd {

void RegisterProvisioners() {
  // Each provisioner package adds its Register call here.
}

}  // namespace kpz::cmd
