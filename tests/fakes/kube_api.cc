#include "fakes/kube_api.h"

namespace kpz::fakes {

std::unique_ptr<FakeKubeAPI> FakeKubeAPI::Start() {
  auto f = std::unique_ptr<FakeKubeAPI>(new FakeKubeAPI());
  f->server_ = FakeBroker::Start();
  if (!f->server_) return nullptr;
  f->Install();
  return f;
}

std::unique_ptr<FakeKubeAPI> FakeKubeAPI::StartTLS(const std::string& cert,
                                                   const std::string& key) {
  auto f = std::unique_ptr<FakeKubeAPI>(new FakeKubeAPI());
  f->server_ = FakeBroker::StartTLS(cert, key);
  if (!f->server_) return nullptr;
  f->Install();
  return f;
}

void FakeKubeAPI::Install() {
  server_->SetHandler([this](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (probe_pending_ && r.method == "GET" && r.target == "/version") {
      probe_pending_ = false;
      return Reply{200, R"({"major":"1","minor":"30"})"};
    }
    if (next_ >= steps_.size()) return fallback_;
    const KubeStep& want = steps_[next_];
    std::string got = r.method + " " + r.target;
    if (got != want.method + " " + want.path) {
      mismatches_ += "step " + std::to_string(next_) + ": want " + want.method + " " + want.path +
                     ", got " + got + "\n";
      return Reply{500, "unexpected request"};
    }
    if (want.body && *want.body != r.body) {
      mismatches_ += "step " + std::to_string(next_) + " (" + got + ") body:\n  want " +
                     *want.body + "\n  got  " + r.body + "\n";
    }
    ++next_;
    return want.reply;
  });
}

void FakeKubeAPI::Script(std::vector<KubeStep> steps, bool expect_probe) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_ = std::move(steps);
  next_ = 0;
  probe_pending_ = expect_probe;
  mismatches_.clear();
  server_->ClearRequests();
}

void FakeKubeAPI::Fallback(Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(r);
}

std::string FakeKubeAPI::Mismatches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mismatches_;
}

bool FakeKubeAPI::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_ == steps_.size();
}

}  // namespace kpz::fakes
