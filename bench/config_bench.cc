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

void BM_ConfigResolve(benchmark::State& state) {
  char dir_template[] = "/tmp/kpz-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/kpz.yml";
  std::ofstream(path, std::ios::binary) << kYAML;

  const config::Env env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", "/var/lib/broker"},
      {"LANG", "C.UTF-8"},
      {"KPZ_CONFIG", path},
      {"KPZ_USER_EMAIL", "Ann.Lee@corp.example"},
      {"KPZ_SESSION_ID", "7f3c2a90-1d4e-4b8a-9c61-2e5f0a7d3b14"},
      {"KPZ_PROTOCOL", "ssh"},
      {"KPZ_METHOD", "ephemeral-key"},
      {"KPZ_TARGET_PORT", "22"},
      {"KPZ_ACCOUNT_GROUPS", "developers,ops"},
  };
  config::Flags flags;
  flags.Method = "ephemeral-key";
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
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_ConfigResolve)->Unit(benchmark::kMicrosecond);

// config::Resolve of a file whose params map has range(0) entries
// (`key_<i>: value_<i>`; 200,000 make about 5 MB), with the small file's
// sections before it.
void BM_ConfigLargeFile(benchmark::State& state) {
  char dir_template[] = "/tmp/kpz-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/kpz.yml";
  {
    std::string y = kYAML;
    for (int64_t i = 0; i < state.range(0); ++i) {
      y += "  key_" + std::to_string(i) + ": value_" + std::to_string(i) + "\n";
    }
    std::ofstream(path, std::ios::binary) << y;
    struct stat st {};
    stat(path.c_str(), &st);
    state.counters["file_KiB"] = static_cast<double>(st.st_size) / 1024;
  }
  const config::Env env = {{"KPZ_CONFIG", path}, {"KPZ_USER_EMAIL", "Ann.Lee@corp.example"}};
  config::Flags flags;
  const secretref::Registry registry = secretref::NewRegistry();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto cfg = config::Resolve(ctx, "checkout", env, &registry, flags);
    if (!cfg) {
      state.SkipWithError(("Resolve failed: " + cfg.error().Text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg->Params.File());
    cfg->Cleanup().IgnoreError();
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_ConfigLargeFile)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
