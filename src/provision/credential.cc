/*
 * Gathers copies of a credential's secret values, through a member and a free function that also
 * takes null.
 */
#include "provision/credential.h"

namespace kpz::provision {

std::vector<std::string> Credential::Secrets() const {
  std::vector<std::string> out;
  // A secret field added to Credential must be listed here too, or it is left out.
  for (const std::string* v : {&Password, &PrivateKey, &BearerToken, &ClientKey}) {
    if (!v->empty()) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> Secrets(const Credential* c) {
  if (c == nullptr) return {};
  return c->Secrets();
}

}  // namespace kpz::provision
