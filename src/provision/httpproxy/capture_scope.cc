#include "provision/httpproxy/capture_scope.h"

#include <memory>

#include "base/format.h"
#include "base/text.h"

namespace kpz::provision::httpproxy {

base::Error ValidateHosts(std::string_view param, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.find("://") != std::string::npos) {
      return base::Errorf("%s entry %q includes a scheme; use a bare host name", param, e);
    }
    if (e.find('/') != std::string::npos) {
      return base::Errorf("%s entry %q includes a path; capture scope is by host, not by URL",
                          param, e);
    }
    if (e.find_first_of(" \t") != std::string::npos) {
      return base::Errorf("%s entry %q contains whitespace", param, e);
    }
    if (e.starts_with('*')) {
      return base::Errorf(
          "%s entry %q looks like a wildcard; use capture_subdomains for a domain and everything "
          "under it",
          param, e);
    }
    if (e.empty()) return base::Errorf("%s has an empty entry", param);
  }
  return nullptr;
}

std::vector<std::string> DescribeScope(const std::vector<std::string>& hosts,
                                       const std::vector<std::string>& subdomains) {
  std::vector<std::string> notes;
  if (!hosts.empty()) notes.push_back("reachable hosts: " + base::JoinStrings(hosts, ", "));
  if (!subdomains.empty()) {
    notes.push_back("reachable domains and their subdomains: " +
                    base::JoinStrings(subdomains, ", "));
  }
  notes.push_back("requests to anything else are blocked");
  return notes;
}

base::Result<Credential> CaptureScope::Provision(const base::Context& ctx, transport::Transport&,
                                                 Request req) {
  std::vector<std::string> hosts = req.Params.List("capture_hosts");
  std::vector<std::string> subdomains = req.Params.List("capture_subdomains");
  if (hosts.empty() && subdomains.empty()) {
    return base::Fail(base::NewError(
        "an http proxy checkout needs a capture scope: set capture_hosts (exact hosts) or "
        "capture_subdomains (a domain and everything under it)"));
  }
  if (base::Error e = ValidateHosts("capture_hosts", hosts)) return base::Fail(e);
  if (base::Error e = ValidateHosts("capture_subdomains", subdomains)) return base::Fail(e);

  auto token = req.Params.Secret(ctx, "target_bearer_token", req.Secrets);
  if (!token) return base::Fail(token.error());
  if (!token->empty()) req.Log.Register({*token});

  req.Log.Info("defined http capture scope",
               {{"hosts", static_cast<unsigned long long>(hosts.size())},
                {"subdomains", static_cast<unsigned long long>(subdomains.size())},
                {"injects_credential", !token->empty()}});

  Credential c;
  c.Protocol = Protocol();
  c.Method = Method();
  c.BearerToken = *token;
  if (!token->empty()) c.Primary = std::string(kFieldBearerToken);
  c.Notes = DescribeScope(hosts, subdomains);
  c.Notes.push_back("this session's requests and responses are recorded by Ovrane");
  for (const std::string& h : hosts) c.Artifacts.push_back({"capture-host", h, ""});
  for (const std::string& d : subdomains) c.Artifacts.push_back({"capture-subdomain", d, ""});
  return c;
}

base::Error CaptureScope::Revoke(const base::Context&, transport::Transport&, Request req) {
  req.Log.Info(
      "http proxy checkin: nothing to de-provision on any target; access ended when the "
      "Ovrane session was deleted");
  return nullptr;
}

void Register(provision::Registry& registry) {
  registry.Register(std::make_shared<CaptureScope>());
}

}  // namespace kpz::provision::httpproxy
