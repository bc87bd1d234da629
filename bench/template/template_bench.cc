// Template execution against Go's text/template on the same template and data.
//
//   build/bin/yub-template-bench            google-benchmark figures, then the comparison
//   build/bin/yub-template-bench --benchmark_filter=none   the comparison only
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/template/json.h"
#include "common/template/template.h"
#include "testing/go_program.h"
#include "testing/process.h"

namespace {

namespace tmpl = yub::common::tmpl;
using yub::testsupport::ReadFile;

// Both engines work from these two files: this one through Get() and the Go program by path, so
// the comparison rests on the same input.
const std::string kTemplatePath = yub::testsupport::Source("bench/template/manifest.tmpl");
const std::string kDataPath = yub::testsupport::Source("bench/template/data.json");

struct Fixture {
  tmpl::Template t;
  tmpl::Value data;
};

// Parses the template and the data once, on the first call, and hands out the same Fixture from
// then on. Callers fetch it before their timed loop, which keeps that work out of the figures. A
// template that does not parse ends the process with status 1.
Fixture& Get() {
  static Fixture f = [] {
    auto t = tmpl::Template::Parse("bench", ReadFile(kTemplatePath));
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().text().c_str());
      std::exit(1);
    }
    return Fixture{*t, tmpl::FromJson(nlohmann::json::parse(ReadFile(kDataPath)))};
  }();
  return f;
}

void BM_Execute(benchmark::State& state) {
  Fixture& f = Get();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!f.t.Execute(out, f.data)) state.SkipWithError("execution failed");
    benchmark::DoNotOptimize(out.data());
  }
  // The same template and data give the same output each time, so the size of the last run stands
  // for every iteration: 100 iterations of 4,000 bytes count as 400,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Execute);

void BM_Parse(benchmark::State& state) {
  // Read before the loop, so the figure covers parsing and not file access.
  std::string text = ReadFile(kTemplatePath);
  for (auto _ : state) {
    auto t = tmpl::Template::Parse("bench", text);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Parse);

// Nanoseconds per execution, the best of five rounds of n.
double OursNs(int n) {
  Fixture& f = Get();
  std::string out;
  // 1e18 ns is over thirty years, so the first round is sure to replace it.
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      out.clear();
      if (!f.t.Execute(out, f.data)) std::exit(1);
    }
    // Average over the round: 20,000 executions in 100 ms come to 5,000 ns each. The lowest
    // average is kept because other load on the machine can only lengthen a round.
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
    best = std::min(best, ns);
  }
  return best;
}

// Go's counterpart of OursNs: each round starts a new process that is told to run n executions.
// The result is the number that process prints, not the time it took to run. A non-zero exit gives
// -1, which main tells apart from a real time by its sign.
double GoNs(const std::string& bin, int n) {
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    auto r = yub::testsupport::RunProgram({bin, "bench", kTemplatePath, kDataPath, std::to_string(n)},
                                          {.timeout = std::chrono::minutes(5)});
    if (r.exit_code != 0) {
      std::fprintf(stderr, "go bench failed: %s\n", r.err.c_str());
      return -1;
    }
    best = std::min(best, std::stod(r.out));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The outputs must agree before the times mean anything.
  auto bin = yub::testsupport::BuildGoProgram(yub::testsupport::Source("common/template/oracle/main.go"),
                                                yub::testsupport::BuildDir("common/template/oracle"));
  if (!bin) {
    std::fprintf(stderr, "%s\n", bin.error().c_str());
    return 1;
  }
  // The outer braces list the array's elements and the inner ones are key-value pairs, which
  // nlohmann reads as an object. The result is an array of one case, and the answer is read back
  // as theirs[0].
  nlohmann::json cases = nlohmann::json::array(
      {{{"name", "bench"}, {"template", ReadFile(kTemplatePath)}, {"data", nlohmann::json::parse(ReadFile(kDataPath))}}});
  auto check = yub::testsupport::RunProgram({*bin, "cases"}, {.stdin_data = cases.dump()});
  auto mine = Get().t.Render(Get().data);
  // With exceptions off, output that is not JSON becomes a discarded value, which the next check
  // tests before it looks inside.
  auto theirs = nlohmann::json::parse(check.out, nullptr, false);
  if (check.exit_code != 0 || !mine || theirs.is_discarded() || theirs[0]["out"] != *mine) {
    std::fprintf(stderr, "the two engines disagree on the benchmark template\n");
    return 1;
  }
  const int n = 20000;
  double ours = OursNs(n);
  double go = GoNs(*bin, n);
  if (go <= 0) return 1;
  // The line and action counts are fixed text, to be kept in step with manifest.tmpl by hand.
  std::printf("template: 200 lines, 50 actions; %d executions per round, best of 5\n", n);
  std::printf("  this engine: %10.0f ns per execution\n", ours);
  std::printf("  Go:          %10.0f ns per execution\n", go);
  // Below 1 this engine is the faster one: 3,000 ns against 4,000 ns prints 0.750.
  std::printf("  ratio (ours / Go): %.3f\n", ours / go);
  return 0;
}
