// yub-informer-bench: 100,000 objects of about 1 KiB listed, then 100,000 watch updates, through
// a generic informer, its store and one handler, against a reference in the same run: a
// mutex-guarded map fed by one plain queue with one handler thread. Each case runs in a child
// process of its own, so that its resident-memory growth per cached object is its own. Also
// times Get and a namespace List per call through the cache reader (and the reference's map).
//
// With --runs N (3 by default) the two cases run N times, alternately, and the ratios of each
// pair are given as a median and a range: on a shared machine one pair says little.
//
//   yub-informer-bench [--objects N] [--namespaces K] [--runs N] [--only informer|reference]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator/informer/pkg/cache/informer.h"
#include "operator/informer/pkg/cache/reader.h"

namespace {

using namespace yub::op;
using Clock = std::chrono::steady_clock;
using ObjPtr = std::shared_ptr<kube::Object>;

// Shared by the objects, the list and the cache reader, so all three name one kind.
const kube::GroupVersionKind kKind{"bench.example.com", "v1", "Widget"};

// All three counts have to be positive: namespaces is a modulus, objects a divisor and modulus,
// and the summary indexes into one ratio per run. main checks this before any case starts.
struct Config {
  int objects = 100000;
  int namespaces = 100;
  int runs = 3;
  std::string only;  // "informer" or "reference": that case alone, in this process (for profiling)
};

// Objects go round-robin over the namespaces: with 100 of them, object 250 lands in ns-050. Keep
// namespaces at or below objects, since the timed namespace reads abort on an empty result.
std::string Ns(int i, const Config& c) { return fmt::format("ns-{:03}", i % c.namespaces); }
std::string Name(int i) { return fmt::format("widget-{:06}", i); }

// About 1 KiB as JSON: metadata with labels and annotations, a spec with a payload.
ObjPtr MakeObject(int i, int generation, const Config& c) {
  auto o = std::make_shared<kube::Unstructured>(kKind);
  o->Meta().namespace_ = Ns(i, c);
  o->Meta().name = Name(i);
  // The same i gives the same uid in both generations, so an update is a new state of one object.
  // For i = 70000 the parts are 1170 (70000 - 65536 in hex) and 000000011170.
  o->Meta().uid = fmt::format("0000{:04x}-1111-2222-3333-{:012x}", i % 65536, i);
  // Object 42 has version 1000042 when listed and 2000042 when updated, so an update's version is
  // higher than the listed one.
  o->Meta().resource_version = std::to_string(generation * 1000000 + i);
  o->Meta().labels = {{"app", "bench"}, {"tier", i % 2 ? "web" : "db"}, {"shard", std::to_string(i % 16)}};
  o->Meta().annotations = {{"bench.example.com/generation", std::to_string(generation)}};
  // The payload is most of the object's size. Its letter follows the generation, b for the list
  // and c for the updates, so each update really changes the content.
  o->Content() = nlohmann::json{{"spec", {{"replicas", i % 5}, {"image", "registry.example.com/widget:1.2.3"},
                                          {"payload", std::string(760, static_cast<char>('a' + generation % 26))}}}};
  return o;
}

// The second field of statm is the resident page count. If the file can't be opened or parsed the
// result is 0.
long RssBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}
// Trimming first hands free heap pages back to the kernel, so that memory already released is not
// charged to the cached objects.
long SettledRss() {
  malloc_trim(0);
  return RssBytes();
}

// Page faults of the process so far: on a virtual machine a first touch of a page can cost more
// than the work done per object, so the timed phases' faults are shown beside their times.
long Faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts handled events; wakes a waiter at a target.
class Counter {
 public:
  // Taking the mutex before notifying closes the gap between the waiter's check of the count and
  // its sleep; without it the last wake-up could be lost and WaitFor would hang.
  void Hit() {
    if (++n_ >= target_.load()) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  // The count is never reset, so targets are cumulative: the list phase waits for N and the update
  // phase for 2N. The target is stored before the count is checked, so a concurrent Hit either
  // sees the new target or is already counted here.
  void WaitFor(long target) {
    target_ = target;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_.load() >= target; });
  }

 private:
  std::atomic<long> n_ = 0, target_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// InChild sends this struct through a pipe as raw bytes, so it must stay trivially copyable (no
// strings, vectors or pointers) and small enough for a single write and read.
struct Result {
  double list_s = 0, watch_s = 0;
  double bytes_per_object = 0;
  double get_ns = 0, list_ns = 0;
  long list_faults = 0, watch_faults = 0;  // page faults during the two phases
  char pad[64] = {};
};

// --- informer case ---------------------------------------------------------------------------

class BenchSource : public informer::cache::ListerWatcher {
 public:
  std::vector<ObjPtr> items;
  std::shared_ptr<kube::ChannelWatch> watch = std::make_shared<kube::ChannelWatch>();

  base::Result<std::unique_ptr<kube::ObjectList>> List(const informer::cache::ListOptions&) override {
    // The items are given up to the list rather than kept here, so a source serves its objects for
    // one List call.
    return std::unique_ptr<kube::ObjectList>(informer::cache::NewList(kKind, std::move(items)));
  }
  base::Result<std::unique_ptr<kube::WatchInterface>> Watch(const informer::cache::ListOptions&) override {
    // The caller wants sole ownership of a watch, while RunInformer must keep sending into the
    // same channel. This wrapper is owned by the caller and shares the channel behind it.
    struct W : kube::WatchInterface {
      std::shared_ptr<kube::ChannelWatch> w;
      kube::EventChannel& ResultChan() override { return w->ResultChan(); }
      void Stop() override { w->Stop(); }
    };
    auto w = std::make_unique<W>();
    w->w = watch;
    return std::unique_ptr<kube::WatchInterface>(std::move(w));
  }
};

class CountingHandler : public kube::ResourceEventHandler {
 public:
  explicit CountingHandler(Counter& c) : c_(c) {}
  void OnAdd(const std::shared_ptr<const kube::Object>&) override { c_.Hit(); }
  void OnUpdate(const std::shared_ptr<const kube::Object>&, const std::shared_ptr<const kube::Object>&) override {
    c_.Hit();
  }
  void OnDelete(const std::shared_ptr<const kube::Object>&) override { c_.Hit(); }

 private:
  Counter& c_;
};

template <class GetFn, class ListFn>
void TimeReads(const Config& c, Result& r, GetFn get, ListFn list) {
  // The fixed seed gives both cases the same sequence of objects and namespaces to read.
  std::mt19937 rng(7);
  const int gets = 200000;
  auto t0 = Clock::now();
  for (int i = 0; i < gets; ++i) get(static_cast<int>(rng() % c.objects));
  // The mean includes drawing the random index and building the key: 0.4 s for 200,000 calls gives
  // 2,000 ns.
  r.get_ns = Seconds(Clock::now() - t0) * 1e9 / gets;
  const int lists = 200;
  t0 = Clock::now();
  for (int i = 0; i < lists; ++i) list(static_cast<int>(rng() % c.namespaces));
  r.list_ns = Seconds(Clock::now() - t0) * 1e9 / lists;
}

Result RunInformer(const Config& c) {
  Result r;
  // Taken before the objects are made, so the growth per object covers the object itself as well
  // as what the cache adds around it.
  long rss0 = SettledRss();
  auto source = std::make_shared<BenchSource>();
  for (int i = 0; i < c.objects; ++i) source->items.push_back(MakeObject(i, 1, c));
  // Kept apart because the local source is dropped before the run, and the updates are sent
  // through this channel later.
  auto watch = source->watch;
  auto inf = informer::cache::NewGenericInformer(source, {informer::cache::WithKeyFunc(kube::MetaNamespaceKeyFunc)});
  // The namespace index is registered before Run, ahead of the first object.
  if (!inf->AddIndexers({{informer::cache::kNamespaceIndex, kube::MetaNamespaceIndexFunc}})) std::abort();
  Counter counter;
  inf->AddEventHandler(std::make_shared<CountingHandler>(counter));
  source.reset();

  auto stop = base::WithCancel(base::Context::Background());
  long f0 = Faults();
  // The clock starts before the thread does and stops at the handler's last add, so the list phase
  // covers the whole path from List to handler.
  auto t0 = Clock::now();
  std::thread run([&] { inf->Run(stop.ctx); });
  counter.WaitFor(c.objects);
  r.list_s = Seconds(Clock::now() - t0);
  r.list_faults = Faults() - f0;
  while (!inf->HasSynced()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r.bytes_per_object = static_cast<double>(SettledRss() - rss0) / c.objects;

  // The updates are built after the memory reading and before the clock starts, so they count in
  // neither the bytes per object nor the watch time.
  std::vector<ObjPtr> updates;
  updates.reserve(c.objects);
  for (int i = 0; i < c.objects; ++i) updates.push_back(MakeObject(i, 2, c));
  f0 = Faults();
  t0 = Clock::now();
  for (auto& u : updates) watch->ResultChan().Send({kube::kModified, std::move(u), {}});
  counter.WaitFor(2L * c.objects);
  r.watch_s = Seconds(Clock::now() - t0);
  r.watch_faults = Faults() - f0;
  updates.clear();

  informer::cache::CacheReader reader(inf->GetIndexer(), kKind);
  base::Context ctx;
  TimeReads(
      c, r,
      [&](int i) {
        kube::Unstructured out;
        // Every index drawn was listed, so a miss means the cache is wrong and its timings are
        // worthless.
        if (!reader.Get(ctx, {Ns(i, c), Name(i)}, out)) std::abort();
      },
      [&](int ns) {
        informer::cache::List out;
        if (!reader.List(ctx, out, {.namespace_ = Ns(ns, c)}) || out.Size() == 0) std::abort();
      });
  // Run ends on this cancel, so it must come before the join, which would otherwise wait forever.
  stop.cancel();
  run.join();
  return r;
}

// --- reference case --------------------------------------------------------------------------

struct Event {
  bool update;
  ObjPtr obj;
};

class PlainQueue {
 public:
  void Push(Event e) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(e));
    }
    // Notifying after the lock is released lets the woken worker take the mutex at once.
    cv_.notify_one();
  }
  // Blocks until there is an event or the queue is closed. Events still queued at Close are
  // delivered first; false means closed and empty.
  bool Pop(Event& e) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    e = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool closed_ = false;
};

Result RunReference(const Config& c) {
  Result r;
  long rss0 = SettledRss();
  std::vector<ObjPtr> items;
  for (int i = 0; i < c.objects; ++i) items.push_back(MakeObject(i, 1, c));
  std::mutex map_mu;
  std::map<std::string, std::shared_ptr<const kube::Object>> store;
  PlainQueue queue;
  Counter counter;
  CountingHandler handler(counter);
  long f0 = Faults();
  auto t0 = Clock::now();
  std::thread worker([&] {
    Event e;
    while (queue.Pop(e)) {
      std::shared_ptr<const kube::Object> obj = std::move(e.obj);
      std::string key = obj->Namespace() + "/" + obj->Name();
      std::shared_ptr<const kube::Object> old;
      {
        std::lock_guard lk(map_mu);
        auto& slot = store[key];
        // The previous object is moved out, so if this was its last reference it is freed after
        // the lock is released, not under it.
        old = std::move(slot);
        slot = obj;
      }
      // A key's first event finds an empty slot and counts as an add; a later one finds the
      // earlier object and counts as an update.
      if (old) handler.OnUpdate(old, obj);
      else handler.OnAdd(obj);
    }
  });
  for (auto& o : items) queue.Push({false, std::move(o)});
  items.clear();
  counter.WaitFor(c.objects);
  r.list_s = Seconds(Clock::now() - t0);
  r.list_faults = Faults() - f0;
  // No separate wait for a sync is needed here: the worker stores an object before the handler
  // counts it, so at the target the map is full.
  r.bytes_per_object = static_cast<double>(SettledRss() - rss0) / c.objects;

  std::vector<ObjPtr> updates;
  updates.reserve(c.objects);
  for (int i = 0; i < c.objects; ++i) updates.push_back(MakeObject(i, 2, c));
  f0 = Faults();
  t0 = Clock::now();
  for (auto& u : updates) queue.Push({true, std::move(u)});
  counter.WaitFor(2L * c.objects);
  r.watch_s = Seconds(Clock::now() - t0);
  r.watch_faults = Faults() - f0;
  updates.clear();

  TimeReads(
      c, r,
      [&](int i) {
        std::lock_guard lk(map_mu);
        auto it = store.find(Ns(i, c) + "/" + Name(i));
        if (it == store.end()) std::abort();
        kube::Unstructured out;
        // The object is copied out under the lock, so the caller gets its own copy, not a pointer
        // into the map.
        if (!out.AssignFrom(*it->second)) std::abort();
      },
      [&](int ns) {
        // The slash ends the namespace name, so that ns-100 does not also match ns-1000. Keys are
        // sorted, so one namespace is a contiguous run starting at lower_bound.
        std::string prefix = Ns(ns, c) + "/";
        informer::cache::List out;
        std::lock_guard lk(map_mu);
        for (auto it = store.lower_bound(prefix); it != store.end() && it->first.starts_with(prefix); ++it) {
          out.items.push_back(std::shared_ptr<kube::Object>(it->second->DeepCopyObject()));
        }
        if (out.Size() == 0) std::abort();
      });
  // Closing makes Pop return false once the queue is drained, which ends the worker's loop and
  // lets the join return.
  queue.Close();
  worker.join();
  return r;
}

// Runs one case in a child process and reads its result back through a pipe.
Result InChild(Result (*fn)(const Config&), const Config& c) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r = fn(c);
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(2);
    // _exit skips the flushing of stdio buffers, so table lines the parent has printed but not yet
    // flushed don't come out a second time from the child.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without writing gives read an end of
  // file instead of blocking it forever.
  close(fds[1]);
  Result r;
  ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A short read, a death by signal (such as an abort in a case) and a nonzero exit all stop the
  // whole benchmark, so no ratio is made from a partial result.
  if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark case failed\n");
    std::exit(1);
  }
  return r;
}

void Print(const char* name, const Result& r, const Config& c) {
  // Each object counts twice, once listed and once updated: 100,000 objects in 0.5 s plus 1.5 s
  // give 100,000 events/s.
  double events = 2.0 * c.objects;
  std::printf("%-18s %12.0f %12.0f %12.0f %10.0f %10.1f %12.1f %10.3f %10.3f\n", name,
              events / (r.list_s + r.watch_s), c.objects / r.list_s, c.objects / r.watch_s, r.bytes_per_object,
              r.get_ns / 1000.0, r.list_ns / 1000.0, static_cast<double>(r.list_faults) / c.objects,
              static_cast<double>(r.watch_faults) / c.objects);
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  // Arguments are taken in pairs. An unknown name is skipped with its value, and a last name
  // without a value is ignored. A count that isn't a number becomes 0 and fails the check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--objects") == 0) c.objects = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--namespaces") == 0) c.namespaces = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--only") == 0) c.only = argv[i + 1];
    else if (std::strcmp(argv[i], "--runs") == 0) c.runs = std::atoi(argv[i + 1]);
  }
  if (c.objects <= 0 || c.namespaces <= 0 || c.runs <= 0) {
    std::fprintf(stderr, "usage: yub-informer-bench [--objects N] [--namespaces K] [--runs N]\n");
    return 2;
  }
  std::printf("%d objects of about %zu bytes (JSON) in %d namespaces; listed, then one update each\n", c.objects,
              MakeObject(0, 1, c)->ToJson().dump().size(), c.namespaces);
  std::printf("%-18s %12s %12s %12s %10s %10s %12s %10s %10s\n", "case", "events/s", "list ev/s", "watch ev/s", "B/object",
              "Get us", "nsList us", "list flt", "watch flt");
  // A value other than "informer" runs the reference. One case gives no ratio, so the runs setting
  // and the summary don't apply.
  if (!c.only.empty()) {
    Print(c.only.c_str(), c.only == "informer" ? RunInformer(c) : RunReference(c), c);
    return 0;
  }
  std::vector<double> rates, mems;
  for (int run = 0; run < c.runs; ++run) {
    Result inf = InChild(RunInformer, c);
    Result ref = InChild(RunReference, c);
    Print("Informer", inf, c);
    Print("Reference", ref, c);
    // Both cases handle the same number of events, so the rate ratio is the inverse ratio of
    // times: reference 2.0 s against informer 2.5 s is 0.8x. Higher is better here, while for the
    // memory ratio below lower is better.
    rates.push_back((ref.list_s + ref.watch_s) / (inf.list_s + inf.watch_s));
    mems.push_back(inf.bytes_per_object / ref.bytes_per_object);
  }
  // Sorting puts the median in the middle and the range at the ends. With 3 runs the median is
  // element 1; with 4 it is element 2, the upper of the middle two.
  std::sort(rates.begin(), rates.end());
  std::sort(mems.begin(), mems.end());
  std::printf("events/s ratio %.2fx (median of %d pairs, %.2f-%.2fx; goal >= 0.8x); memory per object ratio "
              "%.2fx (goal <= 1.5x)\n",
              rates[rates.size() / 2], c.runs, rates.front(), rates.back(), mems[mems.size() / 2]);
  return 0;
}
