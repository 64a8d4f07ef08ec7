// The redactor over typical log texts and the logger's line formatting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "audit/redactor.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"

namespace {

using namespace kpz;

// Distinct 24-byte secret-like values.
std::vector<std::string> Secrets(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[64];
    // The multiplier is odd, so the wrapped 32-bit product differs for each i and the values stay
    // distinct after i % 100 starts to repeat; i = 0 gives s3cr3t-9e3779b9-Qm9vYmFy00.
    std::snprintf(buf, sizeof buf, "s3cr3t-%08x-Qm9vYmFy%02d", 0x9e3779b9u * (i + 1), i % 100);
    out.emplace_back(buf);
  }
  return out;
}

// About `bytes` of log-like text holding the first and the last secret once.
std::string Text(size_t bytes, const std::vector<std::string>& secrets) {
  static const std::string kLine =
      "level=INFO msg=\"running command\" host=db01.internal.example user=kpz cmd=\"id -u\"\n";
  // secrets must not be empty, as front() and back() are taken below.
  std::string text;
  while (text.size() + kLine.size() < bytes / 2) text += kLine;
  text += "password=" + secrets.front() + " ";
  while (text.size() + kLine.size() < bytes) text += kLine;
  text += "token=" + secrets.back();
  // Only ever grows the text: for 200 bytes the filler stops at 198 and the token brings it to
  // 230, and a plain resize to 200 would cut off the last secret.
  text.resize(std::max(text.size(), bytes), '.');
  return text;
}

void BM_Redact(benchmark::State& state) {
  const auto secrets = Secrets(static_cast<int>(state.range(0)));
  const std::string text = Text(static_cast<size_t>(state.range(1)), secrets);
  auto r = audit::NewRedactor();
  r->Register(secrets);
  // Checked once outside the timed loop, so that a redactor that lets the text through is not
  // reported as a fast one.
  if (r->Redact(text).find(secrets.front()) != std::string::npos) {
    state.SkipWithError("secret not redacted");
    return;
  }
  for (auto _ : state) {
    std::string out = r->Redact(text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the real text length, which can exceed the bytes argument, as with 230 for 200.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Redact)
    ->ArgNames({"secrets", "bytes"})
    ->Args({5, 200})
    ->Args({5, 20 << 10})
    ->Args({200, 200})
    ->Args({200, 20 << 10})
    ->Unit(benchmark::kMicrosecond);

// One record with six attributes of the usual kinds; the redactor holds
// five secrets as it does once a credential was made.
void LogLine(benchmark::State& state, const char* format) {
  // Declared before the logger, which keeps only a pointer to it.
  base::StringWriter w;
  auto redactor = audit::NewRedactor();
  // None of these values occurs in the record, so the loop times searches that find nothing.
  redactor->Register(Secrets(5));
  audit::Logger log = audit::Logger::New(&w, audit::Level::kInfo, format, redactor);
  const base::Error cause = base::Errorf("dial tcp %s: connection refused", "10.0.0.7:22");
  for (auto _ : state) {
    // Without this the records would pile up, and line_bytes below would be the size of all of
    // them instead of the last one.
    w.clear();
    log.Info("provisioning finished", {{"protocol", "ssh"},
                                       {"method", "ephemeral-key"},
                                       {"target_host", "db01.internal.example"},
                                       {"port", 22},
                                       {"elapsed", std::chrono::milliseconds(1234)},
                                       {"error", cause}});
    benchmark::DoNotOptimize(w.str().data());
  }
  if (w.str().empty()) {
    state.SkipWithError("nothing written");
    return;
  }
  state.counters["line_bytes"] = static_cast<double>(w.str().size());
}
void BM_LoggerText(benchmark::State& state) { LogLine(state, "text"); }
void BM_LoggerJSON(benchmark::State& state) { LogLine(state, "json"); }
BENCHMARK(BM_LoggerText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoggerJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
