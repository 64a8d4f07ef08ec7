// A stand-in for a Kubernetes API server, on the fake broker's HTTP server:
// a script of expected requests (method, path, and optionally the exact
// body), each answered with its reply. A request that is not the next one
// expected is recorded as a mismatch and answered 500; requests past the
// script's end are answered from the fallback.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/broker.h"

namespace kpz::fakes {

struct KubeStep {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // compared byte for byte when set
  Reply reply;
};

class FakeKubeAPI {
 public:
  // Over HTTP on 127.0.0.1, or HTTPS with the given certificate and key.
  static std::unique_ptr<FakeKubeAPI> Start();
  static std::unique_ptr<FakeKubeAPI> StartTLS(const std::string& cert, const std::string& key);

  std::string URL() const { return server_->URL(); }
  int Port() const { return server_->Port(); }
  // Replaces the script; "GET /version" answered 200 is always accepted
  // first when expect_probe is set.
  void Script(std::vector<KubeStep> steps, bool expect_probe = true);
  // Answer for requests beyond the script (default 404).
  void Fallback(Reply r);
  // Every request seen, and the differences from the script ("" when none).
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  std::string Mismatches() const;
  // Whether every scripted step was used.
  bool Done() const;

 private:
  FakeKubeAPI() = default;
  void Install();
  std::unique_ptr<FakeBroker> server_;
  mutable std::mutex mu_;
  std::vector<KubeStep> steps_;
  size_t next_ = 0;
  bool probe_pending_ = false;
  Reply fallback_{404, R"({"kind":"Status","message":"not found","reason":"NotFound"})"};
  std::string mismatches_;
};

}  // namespace kpz::fakes
