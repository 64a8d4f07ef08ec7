// Fills the process-wide provisioner registry, in a stable order. Called
// explicitly from main: static self-registration inside static libraries is
// dropped by the linker.
#pragma once

namespace kpz::cmd {

void RegisterProvisioners();

}  // namespace kpz::cmd
