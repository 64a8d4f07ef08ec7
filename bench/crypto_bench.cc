// Key pairs and passwords: what a provisioner makes once per checkout.
#include <benchmark/benchmark.h>

#include <string>

#include "secret/password.h"
#include "sshkey/sshkey.h"

namespace {

using namespace kpz;

void BM_GenerateEd25519(benchmark::State& state) {
  for (auto _ : state) {
    auto key = sshkey::GenerateEd25519();
    if (!key) {
      state.SkipWithError("GenerateEd25519 failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_GenerateEd25519)->Unit(benchmark::kMicrosecond);

// Generation plus everything a key method hands out: the private key file,
// the authorized_keys line and the fingerprint.
void BM_Ed25519KeyPair(benchmark::State& state) {
  for (auto _ : state) {
    auto key = sshkey::GenerateEd25519();
    if (!key) {
      state.SkipWithError("GenerateEd25519 failed");
      break;
    }
    auto pem = key->MarshalOpenSSH("tolmere-kpz:ann.lee@corp.example:7f3c2a90");
    auto blob = key->PublicBlob();
    if (!pem || !blob) {
      state.SkipWithError("encoding failed");
      break;
    }
    std::string line = sshkey::AuthorizedKey(*blob);
    std::string fp = sshkey::FingerprintSHA256(*blob);
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_Ed25519KeyPair)->Unit(benchmark::kMicrosecond);

// RSA prime search varies a lot from key to key; a fixed count keeps the
// run short while averaging out some of that.
void BM_GenerateRSA(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto key = sshkey::GenerateRSA(bits);
    if (!key) {
      state.SkipWithError("GenerateRSA failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_GenerateRSA)->ArgName("bits")->Arg(3072)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_Password(benchmark::State& state) {
  for (auto _ : state) {
    auto pw = secret::Password(secret::kDefaultLength);
    if (!pw) {
      state.SkipWithError("Password failed");
      break;
    }
    benchmark::DoNotOptimize(pw);
  }
}
BENCHMARK(BM_Password)->Unit(benchmark::kMicrosecond);

void BM_PasswordWithPolicy(benchmark::State& state) {
  for (auto _ : state) {
    auto pw = secret::PasswordWithPolicy(secret::kDefaultLength);
    if (!pw) {
      state.SkipWithError("PasswordWithPolicy failed");
      break;
    }
    benchmark::DoNotOptimize(pw);
  }
}
BENCHMARK(BM_PasswordWithPolicy)->Unit(benchmark::kMicrosecond);

}  // namespace
