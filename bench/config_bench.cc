// Resolving one invocation's configuration: a small YAML file of about
// twenty keys plus the environment the broker typically passes; and large
// files, whose reading must grow linearly with their size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "config/env.h"
#include "config/flags.h"
#include "secretref/secretref.h"

namespace {

using namespace kpz;

constexpr char kYAML[] = R"(# kpz configuration of one target
mode: standard
format: json
timeout: 45s
log:
  level: info
  format: json
identity:
  prefix: kpz_
  max_len: 32
  preserve_case: false
transport:
  kind: ssh
  host: db01.internal.example
  port: 22
  user: kpz-broker
  key_path: /etc/tolmere/keys/kpz-broker
  known_hosts_path: /etc/tolmere/known_hosts
  sudo: true
ovrane:
  public_url: gateway.example.com
params:
  ssh_key_type: ed25519
  account_shell: /bin/bash
  sudo_group: wheel
  home_root: /home
)";

// A configuration file in a fresh directory, removed at the end.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& content) {
    char dir_template[] = "/tmp/kpz-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    path_ = dir_ + "/kpz.yml";
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ConfigFile() {
    if (dir_.empty()) return;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  const std::string& path() const { return path_; }  // "" when it could not be made

 private:
  std::string dir_, path_;
};

// Times config::Resolve with env and flags.
void ResolveEach(benchmark::State& state, const config::Env& env, const config::Flags& flags) {
  const secretref::Registry registry = secretref::NewRegistry();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto cfg = config::Resolve(ctx, "checkout", env, &registry, flags);
    if (!cfg) {
      state.SkipWithError(("Resolve failed: " + cfg.error().Text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg->Transport.Host.data());
    cfg->Cleanup().IgnoreError();
  }
}

void BM_ConfigResolve(benchmark::State& state) {
  ConfigFile file(kYAML);
  if (file.path().empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const config::Env env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", "/var/lib/broker"},
      {"LANG", "C.UTF-8"},
      {"KPZ_CONFIG", file.path()},
      {"KPZ_USER_EMAIL", "Ann.Lee@corp.example"},
      {"KPZ_SESSION_ID", "7f3c2a90-1d4e-4b8a-9c61-2e5f0a7d3b14"},
      {"KPZ_PROTOCOL", "ssh"},
      {"KPZ_METHOD", "ephemeral-key"},
      {"KPZ_TARGET_PORT", "22"},
      {"KPZ_ACCOUNT_GROUPS", "developers,ops"},
  };
  config::Flags flags;
  flags.Method = "ephemeral-key";
  ResolveEach(state, env, flags);
}
BENCHMARK(BM_ConfigResolve)->Unit(benchmark::kMicrosecond);

// config::Resolve of a file whose params map has range(0) entries
// (`key_<i>: value_<i>`; 200,000 make about 5 MB) after the small file's
// sections.
void BM_ConfigLargeFile(benchmark::State& state) {
  std::string yaml = kYAML;
  for (int64_t i = 0; i < state.range(0); ++i) {
    yaml += "  key_" + std::to_string(i) + ": value_" + std::to_string(i) + "\n";
  }
  ConfigFile file(yaml);
  if (file.path().empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  state.counters["file_KiB"] = static_cast<double>(yaml.size()) / 1024;
  ResolveEach(state, {{"KPZ_CONFIG", file.path()}, {"KPZ_USER_EMAIL", "Ann.Lee@corp.example"}},
              {});
}
BENCHMARK(BM_ConfigLargeFile)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
