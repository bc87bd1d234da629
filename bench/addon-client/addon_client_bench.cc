// The add-on tool's Pellory client against references measured in the same run, all against
// the Pellory fake over loopback HTTPS:
//   1. GetAllPages of 10,000 records (100 pages) and of 1,000 (10 pages) against the same pages
//      read one by one;
//   2. TransferWithProgress of a 256 MiB file against curl -T of the same file to the same fake;
//   3. Await of a task that ends at its 50th poll, Delay 20 ms, against 49 x 20 ms plus the
//      latency of one poll measured alongside;
//   4. UploadTemplateFile of an OVA with two 64 MiB disks against curl PUTting the same three
//      files one after another to the same fake. The template's protocol waits (a read every 3 s,
//      a task poll every 5 s) run on a clock whose sleeps pass a thousand times faster, so that
//      the figure is the transfers' and not Pellory's pace.
//
//   build/bin/yub-bench-addon-client        google-benchmark figures, then the comparison
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/client.h"
#include "addon-tool/plr/client_stand.h"
#include "addon-tool/plr/pages.h"
#include "addon-tool/plr/quelm/template.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/progress/progress.h"
#include "testing/pellory_catalogs.h"
#include "testing/pellory_fake.h"
#include "testing/pellory_fake_pages.h"
#include "testing/pellory_tasks.h"
#include "testing/pellory_transfer.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace {

namespace plr = yub::addon::plr;
namespace ts = yub::testsupport;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kRecords = "/cloudapi/1.0.0/records";       // 10,000 records
constexpr const char* kFewRecords = "/cloudapi/1.0.0/fewrecords";  // 1,000
constexpr int64_t kFileSize = 256LL << 20;
constexpr auto kPollDelay = std::chrono::milliseconds(20);
constexpr int64_t kDiskSize = 64LL << 20;
constexpr const char* kOvf = R"(<Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="disk1.vmdk"/><File ovf:href="disk2.vmdk"/></References>
  <VirtualSystem ovf:id="bench"/></Envelope>)";

// Real time whose sleeps pass a thousand times faster.
class FastSleeps final : public yub::addon::retry::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    auto left = t - std::chrono::steady_clock::now();
    if (left.count() > 0) std::this_thread::sleep_for(left / 1000);
  }
};

struct Stand {
  ts::PelloryFake fake;
  ts::PelloryTransfer transfer{fake};
  ts::PelloryTasks& tasks = fake.tasks();
  ts::PelloryQuery query{fake};
  ts::PelloryCatalogs catalogs{fake, transfer, query};
  ts::TempDir dir;
  std::string file, ca, ova, catalog;
  FastSleeps fast;
  plr::ClientPtr client, template_client;

  Stand() {
    std::vector<json> values;
    for (int i = 0; i < 10000; ++i) {
      values.push_back({{"id", "urn:nebrix:record:" + std::to_string(i)}, {"name", "r" + std::to_string(i)}});
    }
    std::vector<json> few(values.begin(), values.begin() + 1000);
    fake.https().Route("GET", kRecords, [values](const ts::FakeRequest& r) { return ts::PageReply(r, values); });
    fake.https().Route("GET", kFewRecords, [few](const ts::FakeRequest& r) { return ts::PageReply(r, few); });
    ca = dir / "ca.pem";
    ts::WriteFile(ca, fake.https().ca().cert_pem);
    auto c = plr::NewClient(plr::FakeClientConfig(fake, nullptr));
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().Plain().c_str());
      std::exit(1);
    }
    client = *c;
  }

  // The upload files and the template client, made by the first benchmark that needs them (the
  // paged reads run without them).
  void Files() {
    if (!file.empty()) return;
    file = dir / "disk.bin";
    ts::WriteFile(file, ts::PatternBytes(static_cast<std::size_t>(kFileSize)));
    std::string disk1 = ts::PatternBytes(static_cast<std::size_t>(kDiskSize)), disk2 = disk1;
    disk2[0] ^= 1;
    ova = dir / "app.ova";
    ts::WriteTar(ova, {{"app.ovf", kOvf}, {"disk1.vmdk", disk1}, {"disk2.vmdk", disk2}});
    ts::WriteFile(dir / "descriptor.ovf", kOvf);
    ts::WriteFile(dir / "disk1.vmdk", disk1);
    ts::WriteFile(dir / "disk2.vmdk", disk2);
    catalog = catalogs.AddCatalog("bench");
    auto tc = plr::NewClient(plr::FakeClientConfig(fake, &fast));
    if (!tc) {
      std::fprintf(stderr, "%s\n", tc.error().Plain().c_str());
      std::exit(1);
    }
    template_client = *tc;
  }
};

Stand& Get() {
  static Stand s;
  return s;
}

// Wall seconds of every iteration, by benchmark.
std::map<std::string, std::vector<double>>& Times() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Fn>
void Timed(benchmark::State& state, const std::string& name, Fn fn) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!fn()) {
      state.SkipWithError("failed");
      return;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    Times()[name].push_back(s);
  }
}

// Requests and connections opened (a client port no earlier read used) per whole read, by case.
std::map<std::string, int> g_all_pages_requests;
std::map<std::string, std::vector<double>> g_all_pages_opened;

// CPU seconds of the whole process so far: the client's and the fake's, which serves in it.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The two collections: (records, path).
const char* PathOf(int records) { return records == 10000 ? kRecords : kFewRecords; }

plr::ClientPtr FreshClient(Stand& s) {
  auto c = plr::NewClient(plr::FakeClientConfig(s.fake, nullptr));
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Plain().c_str());
    std::exit(1);
  }
  return *c;
}

// The whole read and the pages one by one alternate by iteration within one benchmark, so that
// both see the same load on a shared machine. Warm: one client whose connections stay open from
// read to read. Fresh: each read by a client just logged in, holding the one connection of its
// login, as a command makes it.
void BM_PagedReads(benchmark::State& state) {
  Stand& s = Get();
  const int records = static_cast<int>(state.range(0));
  const bool fresh = state.range(1) != 0;
  const char* path = PathOf(records);
  const std::string tag = std::to_string(records) + (fresh ? " fresh" : " warm");
  static std::set<int> seen;
  for (auto _ : state) {
    plr::ClientPtr one_client = fresh ? FreshClient(s) : s.client;
    plr::ClientPtr all_client = fresh ? FreshClient(s) : s.client;
    double cpu0 = ProcessCpu();
    auto t0 = Clock::now();
    std::size_t n = 0;
    for (int page = 1; page <= records / 100; ++page) {
      auto p = plr::GetPage<plr::EntityReference>(*one_client, "", path, page, {});
      if (!p) {
        state.SkipWithError("failed");
        return;
      }
      n += p->Values.size();
    }
    double one = std::chrono::duration<double>(Clock::now() - t0).count();
    double one_cpu = ProcessCpu() - cpu0;
    s.fake.https().ClearJournal();
    cpu0 = ProcessCpu();
    t0 = Clock::now();
    auto [all, err] = plr::GetAllPages<plr::EntityReference>(*all_client, "", path, {});
    double whole = std::chrono::duration<double>(Clock::now() - t0).count();
    double whole_cpu = ProcessCpu() - cpu0;
    if (err || all.Values.size() != static_cast<std::size_t>(records) || n != all.Values.size()) {
      state.SkipWithError("failed");
      return;
    }
    state.SetIterationTime(whole);
    Times()["all-pages-" + tag].push_back(whole);
    Times()["one-by-one-" + tag].push_back(one);
    Times()["all-pages-cpu-" + tag].push_back(whole_cpu);
    Times()["one-by-one-cpu-" + tag].push_back(one_cpu);
    auto requests = s.fake.https().Requests("GET", path);
    g_all_pages_requests[tag] = static_cast<int>(requests.size());
    std::set<int> opened;
    for (const auto& r : requests) {
      if (!seen.contains(r.remote_port)) opened.insert(r.remote_port);
    }
    seen.insert(opened.begin(), opened.end());
    g_all_pages_opened[tag].push_back(static_cast<double>(opened.size()));
  }
}
BENCHMARK(BM_PagedReads)
    ->ArgNames({"records", "fresh"})
    ->ArgsProduct({{10000, 1000}, {0, 1}})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// Ours and curl's upload alternate by iteration, so that both see the same load on a shared
// machine (one after the other, each met a load of its own, and their ratio swung from 0.55x to
// 1.4x between runs of one build).
void BM_TransferWithProgress(benchmark::State& state) {
  Stand& s = Get();
  s.Files();
  const std::string range = "Content-Range: bytes 0 - " + std::to_string(kFileSize) + " / " +
                            std::to_string(kFileSize);
  for (auto _ : state) {
    s.transfer.Clear();
    s.fake.https().ClearJournal();
    auto t0 = Clock::now();
    auto ours = s.client->TransferWithProgress(s.transfer.Link("bench", "disk.bin"), "", s.file);
    double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ours || s.transfer.Size("bench", "disk.bin") != kFileSize) {
      state.SkipWithError("failed");
      return;
    }
    s.transfer.Clear();
    s.fake.https().ClearJournal();
    t0 = Clock::now();
    auto r = ts::RunProgram({"curl", "-sS", "-f", "-o", "/dev/null", "-T", s.file, "--cacert", s.ca,
                             "-H", "Authorization: Bearer " + s.client->AccessToken(), "-H", range,
                             "-H", "Content-Type: application/*+xml;charset=utf-8",
                             s.transfer.Link("bench", "disk.bin")});
    double curl_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0 || s.transfer.Size("bench", "disk.bin") != kFileSize) {
      std::fprintf(stderr, "curl: %s\n", r.err.c_str());
      state.SkipWithError("failed");
      return;
    }
    state.SetIterationTime(ours_s);
    Times()["transfer"].push_back(ours_s);
    Times()["curl"].push_back(curl_s);
  }
}
BENCHMARK(BM_TransferWithProgress)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Await50Polls(benchmark::State& state) {
  Stand& s = Get();
  Timed(state, "await", [&] {
    ts::PelloryTasks::Script script;
    script.steps.assign(49, {"running", 0});
    std::string id = s.tasks.Add(script);
    auto t = plr::task::Await(*s.client, id, "", {.Delay = kPollDelay, .Silent = true});
    return t && s.tasks.Reads(id) == 50;
  });
}
BENCHMARK(BM_Await50Polls)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// One read of an ended task, as each poll of the wait makes it (a client without tracing).
void BM_OnePoll(benchmark::State& state) {
  Stand& s = Get();
  std::string id = s.tasks.Add({});
  auto quiet = s.client->WithLogging(false);
  Timed(state, "poll", [&] { return plr::task::Get(*quiet, id, "").has_value(); });
}
BENCHMARK(BM_OnePoll)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_UploadTemplateFile(benchmark::State& state) {
  Stand& s = Get();
  s.Files();
  auto ova = yub::addon::ova::Load(s.ova);
  if (!ova) {
    state.SkipWithError(ova.error().Plain().c_str());
    return;
  }
  Timed(state, "template", [&] {
    s.transfer.Clear();
    s.fake.https().ClearJournal();
    std::string id = s.catalogs.AddEmptyTemplate(s.catalog, "bench");
    auto r = plr::quelm::UploadTemplateFile(*s.template_client, id, "", **ova);
    if (!r) std::fprintf(stderr, "upload: %s\n", r.error().Plain().c_str());
    return r && s.transfer.Size(id, "disk2.vmdk") == kDiskSize;
  });
}
BENCHMARK(BM_UploadTemplateFile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CurlTemplateFiles(benchmark::State& state) {
  Stand& s = Get();
  s.Files();
  Timed(state, "curl-template", [&] {
    s.transfer.Clear();
    s.fake.https().ClearJournal();
    for (const char* name : {"descriptor.ovf", "disk1.vmdk", "disk2.vmdk"}) {
      const std::string path = s.dir / name;
      const std::string size = std::to_string(std::string(name) == "descriptor.ovf" ? std::strlen(kOvf) : kDiskSize);
      auto r = ts::RunProgram({"curl", "-sS", "-f", "-o", "/dev/null", "-T", path, "--cacert", s.ca,
                               "-H", "Authorization: Bearer " + s.client->AccessToken(),
                               "-H", "Content-Range: bytes 0 - " + size + " / " + size,
                               "-H", "Content-Type: application/*+xml;charset=utf-8",
                               s.transfer.Link("curl-template", name)});
      if (r.exit_code != 0) {
        std::fprintf(stderr, "curl: %s\n", r.err.c_str());
        return false;
      }
    }
    return s.transfer.Size("curl-template", "disk2.vmdk") == kDiskSize;
  });
}
BENCHMARK(BM_CurlTemplateFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  yub::addon::progress::SetSilent(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& t = Times();
  std::printf("\ncores: %u\n", std::thread::hardware_concurrency());
  for (const char* tag : {"10000 warm", "10000 fresh", "1000 warm", "1000 fresh"}) {
    if (!t.count(std::string("all-pages-") + tag)) continue;
    const int records = std::atoi(tag);
    double all = Median(t[std::string("all-pages-") + tag]), one = Median(t[std::string("one-by-one-") + tag]);
    // The ratio of each iteration's pair, read alternately under the same load.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < t[std::string("all-pages-") + tag].size(); ++i) {
      ratios.push_back(t[std::string("one-by-one-") + tag][i] / t[std::string("all-pages-") + tag][i]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("GetAllPages %s: median %.1f ms; %d pages one by one: %.1f ms; %.2fx faster (pairs: "
                "median %.2fx, quartiles %.2f-%.2fx; goal >= %s); requests per read: %d (goal %d); "
                "connections opened per read: median %.0f\n",
                tag, all * 1e3, records / 100, one * 1e3, one / all, Median(ratios),
                ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4], records == 10000 ? "1.5x" : "1x",
                g_all_pages_requests[tag], records / 100, Median(g_all_pages_opened[tag]));
    const double pages = records / 100.0;
    std::printf("  CPU per page (client and fake together): whole read %.0f us, one by one %.0f us; "
                "wall per page one by one %.0f us\n",
                Median(t[std::string("all-pages-cpu-") + tag]) / pages * 1e6,
                Median(t[std::string("one-by-one-cpu-") + tag]) / pages * 1e6, one / pages * 1e6);
  }
  if (t.count("transfer") && t.count("curl")) {
    double ours = Median(t["transfer"]), curl = Median(t["curl"]);
    double mib = static_cast<double>(kFileSize) / (1 << 20);
    std::vector<double> pairs;
    for (size_t i = 0; i < t["transfer"].size() && i < t["curl"].size(); ++i)
      pairs.push_back(t["curl"][i] / t["transfer"][i]);
    std::printf("TransferWithProgress 256 MiB: median %.0f ms (%.0f MiB/s); curl -T: %.0f ms (%.0f MiB/s); "
                "%.2fx curl's throughput (goal >= 0.9x; pairs: median %.2fx)\n",
                ours * 1e3, mib / ours, curl * 1e3, mib / curl, curl / ours, Median(pairs));
  }
  if (t.count("await") && t.count("poll")) {
    double await = Median(t["await"]), poll = Median(t["poll"]);
    double ideal = 49 * std::chrono::duration<double>(kPollDelay).count() + poll;
    std::printf("Await, end at poll 50, Delay 20 ms: median %.1f ms; ideal 49 x 20 ms + one poll "
                "(%.2f ms) = %.1f ms; %.3fx (goal <= 1.1x)\n",
                await * 1e3, poll * 1e3, ideal * 1e3, await / ideal);
  }
  if (t.count("template") && t.count("curl-template")) {
    double ours = Median(t["template"]), curl = Median(t["curl-template"]);
    double mib = static_cast<double>(2 * kDiskSize) / (1 << 20);
    std::printf("UploadTemplateFile, descriptor + 2 x 64 MiB: median %.0f ms (%.0f MiB/s); curl, the three "
                "files one after another: %.0f ms (%.0f MiB/s); %.2fx curl's throughput (goal >= 0.7x)\n",
                ours * 1e3, mib / ours, curl * 1e3, mib / curl, curl / ours);
  }
  return 0;
}
