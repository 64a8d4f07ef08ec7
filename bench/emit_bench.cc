// The standard JSON payload of a typical SSH key credential.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "emit/emit.h"
#include "provision/credential.h"
#include "sshkey/sshkey.h"

namespace {

using namespace kpz;

// The key and the credential are made once, before the loop, so only the encoding of a filled-in
// credential is timed, not key generation.
void BM_EmitStandardJSON(benchmark::State& state) {
  auto key = sshkey::GenerateEd25519();
  if (!key) {
    state.SkipWithError("key generation failed");
    return;
  }
  auto pem = key->MarshalOpenSSH("tolmere-kpz:ann.lee@corp.example:7f3c2a90");
  auto blob = key->PublicBlob();
  if (!pem || !blob) {
    state.SkipWithError("key encoding failed");
    return;
  }
  provision::Credential c;
  c.Protocol = "ssh";
  c.Method = "ephemeral-key";
  c.Username = "kpz_ann_lee";
  c.PrivateKey = *pem;
  // AuthorizedKey is given only the blob, so the key comment is appended here, the same one as in
  // the private key.
  c.PublicKey = sshkey::AuthorizedKey(*blob) + " tolmere-kpz:ann.lee@corp.example:7f3c2a90";
  c.Primary = std::string(provision::kFieldPrivateKey);
  c.TargetHost = "db01.internal.example";
  c.TargetPort = 22;
  // A fixed instant, unlike one reckoned from now, keeps the expiry in the payload the same from
  // run to run.
  c.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(1797638400));
  c.Notes = {"the key is removed at checkin", "the account is removed at checkin"};
  c.ConnectionHint = {"ssh -i <key file> -p 22 kpz_ann_lee@db01.internal.example"};
  c.Artifacts = {{"unix_account", "kpz_ann_lee", "/home/kpz_ann_lee"}};
  for (auto _ : state) {
    auto out = emit::StandardJSON(c);
    if (!out) {
      state.SkipWithError("StandardJSON failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EmitStandardJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
