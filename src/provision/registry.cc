/*
 * Keeps provisioners in a two-level ordered map and resolves user-supplied names against it.
 * Register runs TryRegister and turns its error into an exit, while Get, Methods, Protocols and
 * All only read. Keys are stored exactly as reported but Get and Methods lower-case their input,
 * so names must be reported in lower case to be found. The functions at the end compare a
 * transport kind with the list a provisioner reports.
 */
#include "provision/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"

namespace kpz::provision {

base::Error Registry::TryRegister(std::shared_ptr<Provisioner> p) {
  // A null pointer yields empty names, so the check below refuses it along with nameless
  // provisioners.
  std::string protocol = p ? p->Protocol() : "";
  std::string method = p ? p->Method() : "";
  if (protocol.empty() || method.empty()) {
    return base::NewError("provision: provisioner must report a protocol and a method");
  }
  // This creates the inner map on first use. Empty names are already refused and a new map cannot
  // hold a duplicate, so no protocol is left without a method.
  auto& methods = byProtocol_[protocol];
  if (methods.contains(method)) {
    return base::Errorf("provision: %s method %q registered twice", protocol, method);
  }
  methods.emplace(std::move(method), std::move(p));
  return nullptr;
}

void Registry::Register(std::shared_ptr<Provisioner> p) {
  if (base::Error err = TryRegister(std::move(p))) {
    // A programming fault at start-up: nothing has been read or changed yet.
    std::string line = err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
}

base::Result<Provisioner*> Registry::Get(std::string_view protocol, std::string_view method) const {
  std::string proto = base::ToLower(base::TrimSpace(protocol));
  std::string meth = base::ToLower(base::TrimSpace(method));
  auto pit = byProtocol_.find(proto);
  if (pit == byProtocol_.end()) {
    // The message quotes the normalised name, so " Telnet " is reported as "telnet".
    return base::Fail(kpzerr::New("KPZ-USE-0002", kpzerr::kUsage,
                                  base::Sprintf("unknown protocol %q", proto),
                                  "available protocols: " + base::JoinStrings(Protocols(), ", ")));
  }
  auto mit = pit->second.find(meth);
  if (mit == pit->second.end()) {
    return base::Fail(kpzerr::New(
        "KPZ-USE-0003", kpzerr::kUsage, base::Sprintf("%s has no method %q", proto, meth),
        "available methods for " + proto + ": " + base::JoinStrings(Methods(proto), ", ")));
  }
  // The pointer is borrowed: the registry's shared_ptr keeps ownership, so it must not be deleted
  // or outlive the registry.
  return mit->second.get();
}

std::vector<std::string> Registry::Methods(std::string_view protocol) const {
  std::vector<std::string> out;
  auto it = byProtocol_.find(base::ToLower(protocol));
  if (it == byProtocol_.end()) return out;
  for (const auto& [name, _] : it->second) out.push_back(name);  // std::map: byte order
  return out;
}

std::vector<std::string> Registry::Protocols() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : byProtocol_) out.push_back(name);
  return out;
}

std::vector<Provisioner*> Registry::All() const {
  std::vector<Provisioner*> out;
  for (const auto& [_, methods] : byProtocol_) {
    for (const auto& [__, p] : methods) out.push_back(p.get());
  }
  return out;
}

Registry& Default() {
  static Registry* registry = new Registry();  // never destroyed: read until exit
  return *registry;
}

void Register(std::shared_ptr<Provisioner> p) { Default().Register(std::move(p)); }

transport::Kind SoleTransport(const Provisioner& p) {
  std::vector<transport::Kind> kinds = p.Transports();
  // Zero kinds and several kinds both give the empty kind, so callers cannot tell them apart here.
  return kinds.size() == 1 ? kinds.front() : transport::Kind();
}

bool SupportsTransport(const Provisioner& p, std::string_view kind) {
  std::vector<transport::Kind> kinds = p.Transports();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

base::Error CheckTransport(const Provisioner& p, std::string_view kind) {
  if (SupportsTransport(p, kind)) return nullptr;
  std::string protocol = p.Protocol();
  std::string method = p.Method();
  // The wrapped cause carries the rejected kind and the supported list, so callers can read them
  // without parsing the message.
  return kpzerr::Wrap(
      "KPZ-CFG-0004", kpzerr::kConfig,
      base::Sprintf("%s method %q cannot run over the %s transport", protocol, method, kind),
      "set KPZ_TRANSPORT to one this method supports, or choose a different method",
      transport::NewUnsupportedError(protocol, method, transport::Kind(kind), p.Transports()));
}

}  // namespace kpz::provision
