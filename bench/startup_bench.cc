// Start-up cost of the built binary: one posix_spawn + wait4 per iteration,
// with an exact environment and all three standard streams on /dev/null.
// Wall time is the benchmark's real time; the child's peak RSS and CPU time
// (from wait4's rusage) are reported as counters.
//
// Linux folds the peak RSS of the address space a child replaces at exec into
// the child's ru_maxrss, and a posix_spawn child starts in this process's
// address space, so maxrss_KiB is never below this process's own peak. That
// floor is reported as bench_rss_KiB (and /bin/true shows it in practice).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The binary under test; KPZ_BENCH_BINARY overrides the built one.
std::string Binary() {
  const char* over = std::getenv("KPZ_BENCH_BINARY");
  return over && *over ? over : KPZ_BINARY;
}

struct Outcome {
  int exit_code = -1;  // 128+N when killed by signal N; -1 when spawning failed
  struct rusage usage {};
};

Outcome Spawn(const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome out;
  if (rc != 0) return out;
  int status = 0;
  while (wait4(pid, &status, 0, &out.usage) < 0) {
    if (errno != EINTR) return out;
  }
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.exit_code = 128 + WTERMSIG(status);
  return out;
}

double Micros(const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; }

void RunSpawnLoop(benchmark::State& state, const std::string& path,
                  const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int want_exit) {
  if (access(path.c_str(), X_OK) != 0) {
    state.SkipWithError(("not executable: " + path).c_str());
    return;
  }
  long max_rss_kib = 0;
  double cpu_us = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    Outcome o = Spawn(path, args, env);
    if (o.exit_code != want_exit) {
      state.SkipWithError(("unexpected exit code " + std::to_string(o.exit_code)).c_str());
      break;
    }
    max_rss_kib = std::max(max_rss_kib, o.usage.ru_maxrss);
    cpu_us += Micros(o.usage.ru_utime) + Micros(o.usage.ru_stime);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["maxrss_KiB"] = static_cast<double>(max_rss_kib);
  state.counters["child_cpu_us"] = cpu_us / static_cast<double>(runs);
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  state.counters["bench_rss_KiB"] = static_cast<double>(self.ru_maxrss);
}

// The floor: spawning a program that does nothing, to tell the cost of
// process creation on this machine from the cost of kpz itself.
void BM_Startup_BinTrue(benchmark::State& state) { RunSpawnLoop(state, "/bin/true", {}, {}, 0); }

void BM_Startup_Version(benchmark::State& state) {
  RunSpawnLoop(state, Binary(), {"version"}, {}, 0);
}

void BM_Startup_Help(benchmark::State& state) { RunSpawnLoop(state, Binary(), {"--help"}, {}, 0); }

// A checkout refused by configuration validation (a WinRM transport with
// no host, user or password; exit code 3): flags, environment and an empty
// configuration file are read and resolved, and the run fails before any
// connection is made.
void BM_Startup_CheckoutValidationFailure(benchmark::State& state) {
  char dir_template[] = "/tmp/kpz-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string config = std::string(dir) + "/empty.yml";
  int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
  RunSpawnLoop(state, Binary(),
               {"checkout", "ssh", "--method", "ephemeral-key", "--transport", "winrm"},
               {"KPZ_CONFIG=" + config, "KPZ_USER_EMAIL=alice@example.com"}, 3);
  unlink(config.c_str());
  rmdir(dir);
}

BENCHMARK(BM_Startup_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Startup_Version)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Startup_Help)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Startup_CheckoutValidationFailure)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace
