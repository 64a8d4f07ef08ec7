// The template engine as the command line uses it for parameter
// expressions (creating the renderer, rendering one expression), and the
// two loop templates of bench/templates rendered in process.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "template/template.h"

namespace {

using namespace kpz;

// The variables a parameter expression sees.
tmpl::Data ExpressionData() {
  tmpl::Dict params;
  params.Set("protocol", tmpl::Value("ssh"));
  params.Set("method", tmpl::Value("ephemeral-key"));
  params.Set("target_host", tmpl::Value("db01.internal.example"));
  params.Set("user_email", tmpl::Value("Ann.Lee@corp.example"));
  tmpl::Data data;
  data.Set("email", tmpl::Value("Ann.Lee@corp.example"));
  data.Set("domain", tmpl::Value("corp.example"));
  data.Set("local_part", tmpl::Value("Ann.Lee"));
  data.Set("username", tmpl::Value("ann_lee"));
  data.Set("session_id", tmpl::Value("7f3c2a90-1d4e-4b8a-9c61-2e5f0a7d3b14"));
  data.Set("protocol", tmpl::Value("ssh"));
  data.Set("method", tmpl::Value("ephemeral-key"));
  // params is filled first and moved in whole, so it must not be used after this line.
  data.Set("params", tmpl::Value(std::move(params)));
  return data;
}

// Each iteration makes and destroys a renderer, so the time covers both.
void BM_TemplateNew(benchmark::State& state) {
  for (auto _ : state) {
    auto r = tmpl::New();
    if (!r) {
      state.SkipWithError("tmpl::New failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TemplateNew)->Unit(benchmark::kMicrosecond);

void BM_TemplateRenderInline(benchmark::State& state) {
  auto r = tmpl::New();
  if (!r) {
    state.SkipWithError("tmpl::New failed");
    return;
  }
  const tmpl::Data data = ExpressionData();
  const std::string expr = "{{ email.split('@')[0] | lower }}-{{ session_id }}";
  // One checked rendering before the loop shows that the expression gives the expected text; the
  // timed calls repeat the same input and skip the check.
  auto first = r->RenderInline(expr, "parameter KPZ_USERNAME", data);
  if (!first || *first != "ann.lee-7f3c2a90-1d4e-4b8a-9c61-2e5f0a7d3b14") {
    state.SkipWithError("unexpected rendering");
    return;
  }
  for (auto _ : state) {
    auto out = r->RenderInline(expr, "parameter KPZ_USERNAME", data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateRenderInline)->Unit(benchmark::kMicrosecond);

// Renders bench/templates/<name>.j2 as `kpz render` does, without the
// process around it.
void RenderBenchTemplate(benchmark::State& state, const std::string& name) {
  auto r = tmpl::New();
  // A file that cannot be opened is not noticed here: it leaves text empty, which the check below
  // turns into an error. An empty template file is refused the same way.
  std::ifstream f(std::string(KPZ_BENCH_TEMPLATES) + "/" + name);
  std::stringstream text;
  text << f.rdbuf();
  if (!r || text.str().empty()) {
    state.SkipWithError("no renderer or no template");
    return;
  }
  tmpl::Data data;
  // An empty mapping, so that params is defined although no parameter is given.
  data.Set("params", tmpl::Value(tmpl::Dict()));
  for (auto _ : state) {
    // text.str() returns a new copy of the template each time, so that copy is part of the
    // measured time.
    auto out = r->Render(text.str(), name, data);
    if (!out) {
      state.SkipWithError("rendering failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_TemplateLoop100k(benchmark::State& state) { RenderBenchTemplate(state, "loop.j2"); }
BENCHMARK(BM_TemplateLoop100k)->Unit(benchmark::kMillisecond);

void BM_TemplateFilters10k(benchmark::State& state) { RenderBenchTemplate(state, "filters.j2"); }
BENCHMARK(BM_TemplateFilters10k)->Unit(benchmark::kMillisecond);

}  // namespace
