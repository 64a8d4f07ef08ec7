// The provisioner registry: protocol name to method name to provisioner.
// The process registry is filled once at start-up by an explicit call from
// main, and only read afterwards. Tests build registries of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provision/provisioner.h"

namespace kpz::provision {

class Registry {
 public:
  // Adds p under the names its Protocol and Method report, unchanged. An
  // empty name or a pair already present stops the program with a message
  // on standard error (a start-up fault).
  void Register(std::shared_ptr<Provisioner> p);
  // As Register, but gives the fault as an error instead of stopping:
  // "provision: provisioner must report a protocol and a method" or
  // "provision: %s method %q registered twice".
  base::Error TryRegister(std::shared_ptr<Provisioner> p);

  // Both names trimmed and lower-cased, then looked up. Unknown protocol:
  // KPZ-USE-0002; known protocol, unknown method: KPZ-USE-0003.
  base::Result<Provisioner*> Get(std::string_view protocol, std::string_view method) const;
  // Method names of one protocol, ascending; the protocol lower-cased (not
  // trimmed). Empty for an unknown protocol.
  std::vector<std::string> Methods(std::string_view protocol) const;
  // Protocol names, ascending.
  std::vector<std::string> Protocols() const;
  // Every provisioner, by protocol and then method.
  std::vector<Provisioner*> All() const;

 private:
  std::map<std::string, std::map<std::string, std::shared_ptr<Provisioner>>> byProtocol_;
};

// The process registry.
Registry& Default();
// Register on the process registry.
void Register(std::shared_ptr<Provisioner> p);

// The only transport kind when Transports lists exactly one; else empty.
transport::Kind SoleTransport(const Provisioner& p);
// Whether kind is among p's Transports (exact, case-sensitive).
bool SupportsTransport(const Provisioner& p, std::string_view kind);
// None when SupportsTransport holds; else KPZ-CFG-0004 whose cause is a
// transport::UnsupportedError.
base::Error CheckTransport(const Provisioner& p, std::string_view kind);

}  // namespace kpz::provision
