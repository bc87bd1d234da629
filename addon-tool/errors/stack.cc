#include "addon-tool/errors/stack.h"

#include <backtrace.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/core/demangle.hpp>
#include <fmt/core.h>

// The stack is read by the system on Windows, by the unwinder elsewhere; both resolve through
// the one libbacktrace state below.
#ifdef _WIN32
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#else
#include <dlfcn.h>
#include <link.h>
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace/stacktrace.hpp>
#endif

namespace yub::addon::errors {
namespace {

struct Location {
  std::string function, file;
  int line = 0;
};

#ifdef _WIN32
// libbacktrace opens the file by its name in the ANSI code page: a path it cannot spell there is
// given in its short form.
std::string AnsiPath(const std::wstring& path) {
  auto convert = [](const std::wstring& w) -> std::string {
    if (w.empty()) return "";
    BOOL lossy = FALSE;
    int n = ::WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (n <= 0) return "";
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, out.data(), n, nullptr, &lossy);
    out.resize(static_cast<std::size_t>(n - 1));
    return lossy ? "" : out;
  };
  if (auto plain = convert(path); !plain.empty()) return plain;
  wchar_t short_path[MAX_PATH];
  DWORD n = ::GetShortPathNameW(path.c_str(), short_path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? convert(short_path) : "";
}

std::wstring ProgramPath() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return L"";
    if (n < exe.size()) {
      exe.resize(n);
      return exe;
    }
    exe.resize(exe.size() * 2);
  }
}

// The released program keeps its debug information in "<program>.debug" beside it (split off
// with objcopy); libbacktrace reads that file in place of the program when it is there. The
// program alone still names functions from its symbol table.
std::string DebugInfoFile(const std::wstring& exe) {
  std::error_code ec;
  std::wstring debug = exe + L".debug";
  if (std::filesystem::is_regular_file(debug, ec)) {
    if (auto path = AnsiPath(debug); !path.empty()) return path;
  }
  return AnsiPath(exe);
}

// The address the program was linked to load at, from its file (0 when unreadable). Its line
// tables and symbols are at those addresses; Windows may load it elsewhere (ASLR), and
// libbacktrace reads them as they are.
std::uintptr_t LinkedBase(const std::wstring& exe) {
  std::ifstream in(std::filesystem::path(exe), std::ios::binary);
  IMAGE_DOS_HEADER dos{};
  if (!in.read(reinterpret_cast<char*>(&dos), sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return 0;
  IMAGE_NT_HEADERS64 nt{};
  in.seekg(dos.e_lfanew);
  if (!in.read(reinterpret_cast<char*>(&nt), sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return 0;
  }
  return static_cast<std::uintptr_t>(nt.OptionalHeader.ImageBase);
}

// Only the program's own addresses resolve: libbacktrace reads the program alone. On Windows the
// line tables also hold the ranges of the copies of inline functions that the linker dropped, at
// addresses near 0, which lie in no module.
bool Resolvable(std::uintptr_t pc) {
  HMODULE module = nullptr;
  return ::GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             reinterpret_cast<LPCWSTR>(pc), &module) &&
         module == ::GetModuleHandleW(nullptr);
}
#else
bool Resolvable(std::uintptr_t) { return true; }
#endif

#ifdef _WIN32
// Set once the shown stacks' time is spent: libbacktrace's allocations then fail (see the end of
// this file), which ends a reading of the debug information still under way.
std::atomic<bool> cancelled{false};

// Where the program was loaded less where it was linked to load (ASLR); read from its headers
// once, without the debug information.
std::uintptr_t Slide() {
  static const std::uintptr_t slide = [] {
    std::uintptr_t base = LinkedBase(ProgramPath());
    return base == 0 ? 0 : reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr)) - base;
  }();
  return slide;
}
#endif

// The frames of one shown stack, resolved by a worker while the caller waits a bounded time.
struct Job {
  std::vector<std::uintptr_t> pcs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Location>> out;  // empty until resolved
  std::size_t done = 0;
};

// One resolver for the process: its libbacktrace state is made on the first stack resolved, so
// the program's debug information is read once, not per thread and not for errors never shown.
// libbacktrace's state is used without its own locking, under state_mu_; addresses once
// resolved are kept (under known_mu_, never held while libbacktrace runs).
class Resolver {
 public:
  static Resolver& Get() {
    // Never destroyed: a libbacktrace state cannot be freed, and threads may print at exit.
    static Resolver* resolver = new Resolver;
    return *resolver;
  }

  // Unbounded: for frames asked for one by one.
  Location Resolve(std::uintptr_t pc) {
    if (!Resolvable(pc)) return {};
    if (auto known = Known(pc)) return *known;
    std::lock_guard lock(state_mu_);
    return ResolveLocked(pc);
  }

  // Each address resolved, or empty where its resolution did not end within the time left.
  std::vector<std::optional<Location>> ResolveWithin(const std::vector<std::uintptr_t>& pcs) {
    auto job = std::make_shared<Job>();
    job->pcs = pcs;
    job->out.resize(pcs.size());
    bool all = true;
    for (std::size_t i = 0; i < pcs.size(); ++i) {
      if (!Resolvable(pcs[i])) job->out[i] = Location{};
      else if (auto known = Known(pcs[i])) job->out[i] = *known;
      else all = false;
    }
    if (all) return job->out;
    std::chrono::steady_clock::duration left;
    {
      std::lock_guard lock(time_mu_);
      left = limit_ - spent_;
    }
    if (left <= std::chrono::steady_clock::duration::zero()) return job->out;
    // The worker keeps the job: a caller past its time returns and leaves it.
    try {
      std::thread([this, job] { Work(*job); }).detach();
    } catch (const std::system_error&) {
      return job->out;
    }
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(job->mu);
    const bool finished = job->cv.wait_for(lock, left, [&] { return job->done == job->pcs.size(); });
    auto out = job->out;
    lock.unlock();
    std::lock_guard time(time_mu_);
    spent_ += std::chrono::steady_clock::now() - start;
    if (!finished) {
      spent_ = limit_;
#ifdef _WIN32
      cancelled = true;
#endif
    }
    return out;
  }

  void SetLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(time_mu_);
    limit_ = limit;
  }

 private:
  std::optional<Location> Known(std::uintptr_t pc) {
    std::lock_guard lock(known_mu_);
    if (auto it = known_.find(pc); it != known_.end()) return it->second;
    return std::nullopt;
  }

  void Work(Job& job) {
    std::lock_guard state(state_mu_);
    for (std::size_t i = 0; i < job.pcs.size(); ++i) {
      bool have;
      {
        std::lock_guard lock(job.mu);
        have = job.out[i].has_value();
      }
      std::optional<Location> loc;
      if (!have) loc = ResolveLocked(job.pcs[i]);
      std::lock_guard lock(job.mu);
      if (loc) job.out[i] = std::move(loc);
      ++job.done;
      job.cv.notify_all();
    }
  }

  // Under state_mu_.
  Location ResolveLocked(std::uintptr_t pc) {
    if (auto known = Known(pc)) return *known;
    Location loc;
    if (auto* state = State()) {
      const std::uintptr_t linked = pc - slide_;
      ::backtrace_pcinfo(state, linked, &Resolver::OnLine, &Resolver::OnError, &loc);
      // The symbol table names the function the address lies in (the outermost of inlined calls).
      ::backtrace_syminfo(state, linked, &Resolver::OnSymbol, &Resolver::OnError, &loc);
    }
    if (!loc.function.empty()) loc.function = boost::core::demangle(loc.function.c_str());
#ifdef _WIN32
    // A reading ended half way resolves nothing for good: not kept.
    if (cancelled) return loc;
#endif
    std::lock_guard lock(known_mu_);
    known_.emplace(pc, loc);
    return loc;
  }

  backtrace_state* State() {
    if (!made_) {
      made_ = true;
#ifdef _WIN32
      program_ = DebugInfoFile(ProgramPath());
      slide_ = Slide();
      state_ = ::backtrace_create_state(program_.empty() ? nullptr : program_.c_str(), 0, &OnError, nullptr);
#else
      state_ = ::backtrace_create_state(nullptr, 0, &OnError, nullptr);
#endif
    }
    return state_;
  }

  // Inlined calls come innermost first: the last one is the function the address lies in.
  static int OnLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& loc = *static_cast<Location*>(data);
    if (file) loc.file = file;
    if (function) loc.function = function;
    loc.line = line;
    return 0;
  }

  static void OnSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    if (symbol) static_cast<Location*>(data)->function = symbol;
  }

  // A program without debug information resolves to "unknown".
  static void OnError(void*, const char*, int) {}

  std::mutex state_mu_;
  bool made_ = false;
  backtrace_state* state_ = nullptr;
  std::string program_;  // libbacktrace keeps the pointer
  std::uintptr_t slide_ = 0;  // where the program was loaded less where it was linked to

  std::mutex known_mu_;
  std::unordered_map<std::uintptr_t, Location> known_;

  std::mutex time_mu_;
  std::chrono::steady_clock::duration limit_ = std::chrono::seconds(2);
  std::chrono::steady_clock::duration spent_{};
};

thread_local int shown_depth = 0;

// The C runtime's routines that call main: a listing stops before them.
bool IsRuntimeStart(const std::string& fn) {
  return fn == "__libc_start_call_main" || fn == "__libc_start_main" || fn == "_start" ||
         fn.starts_with("__libc_start_main@") || fn == "__tmainCRTStartup" || fn == "mainCRTStartup";
}

}  // namespace

std::string Frame::Function() const {
  std::string name = Resolver::Get().Resolve(pc_).function;
  return name.empty() ? "unknown" : name;
}

std::string Frame::File() const {
  std::string file = Resolver::Get().Resolve(pc_).file;
  return file.empty() ? "unknown" : file;
}

int Frame::Line() const { return Resolver::Get().Resolve(pc_).line; }

std::string Frame::BaseName() const { return PathBase(File()); }

std::string Frame::FullName() const { return Function() + "\n\t" + File(); }

std::string Frame::ShortFunction() const {
  std::string name = Function();
  // Drop the parameter list: the last balanced "(...)" at the end (with any qualifiers after it).
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      if (--depth == 0) {
        // "(anonymous namespace)" is part of the path, not a parameter list.
        if (name.compare(i, 21, "(anonymous namespace)") != 0) name.resize(i);
        break;
      }
    }
  }
  // Then the namespaces and classes: everything up to the last "::" outside brackets.
  depth = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if ((c == '>' || c == ')') && depth > 0) --depth;
    else if (depth == 0 && c == ':' && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}

std::string Frame::Short() const { return fmt::format("{}:{}", BaseName(), Line()); }

std::string Frame::Detailed() const { return fmt::format("{}:{}", FullName(), Line()); }

std::string Frame::Text() const {
  Location loc = Resolver::Get().Resolve(pc_);
  if (loc.function.empty()) return "unknown";
  return fmt::format("{} {}:{}", loc.function, loc.file.empty() ? "unknown" : loc.file, loc.line);
}

[[gnu::noinline]] std::shared_ptr<const Stack> Stack::Capture(std::size_t skip) {
  std::vector<std::uintptr_t> pcs;
#ifdef _WIN32
  // Frame 0 is this function; Boost's own frames differ in number there.
  void* frames[kMaxStackDepth];
  USHORT n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), kMaxStackDepth, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
#else
  // Skip this function too.
  boost::stacktrace::stacktrace st(skip + 1, kMaxStackDepth);
  pcs.reserve(st.size());
  for (const auto& f : st) pcs.push_back(reinterpret_cast<std::uintptr_t>(f.address()));
#endif
  return std::make_shared<const Stack>(std::move(pcs));
}

StackTrace Stack::Trace() const {
  StackTrace trace;
  trace.reserve(pcs_.size());
  for (auto pc : pcs_) trace.emplace_back(pc);
  return trace;
}

std::string Stack::Detailed() const {
  std::vector<std::optional<Location>> resolved(pcs_.size());
  if (shown_depth > 0 && !pcs_.empty()) resolved = Resolver::Get().ResolveWithin(pcs_);
  std::string out;
  for (std::size_t i = 0; i < pcs_.size(); ++i) {
    if (!resolved[i]) {
      out += fmt::format("\n0x{:x}\n\tunknown:0", RawAddress(pcs_[i]));
      continue;
    }
    const Location& loc = *resolved[i];
    std::string function = loc.function.empty() ? "unknown" : loc.function;
    if (IsRuntimeStart(function)) break;
    out += fmt::format("\n{}\n\t{}:{}", function, loc.file.empty() ? "unknown" : loc.file, loc.line);
  }
  return out;
}

ShownScope::ShownScope() { ++shown_depth; }
ShownScope::~ShownScope() { --shown_depth; }

void SetResolveTimeLimit(std::chrono::milliseconds limit) { Resolver::Get().SetLimit(limit); }

std::uintptr_t RawAddress(std::uintptr_t pc) {
#ifdef _WIN32
  return Resolvable(pc) ? pc - Slide() : pc;
#else
  // Within the program's own file (position independent, loaded anywhere): less its load bias.
  Dl_info info{};
  link_map* map = nullptr;
  Dl_info own{};
  link_map* own_map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      ::dladdr1(reinterpret_cast<void*>(&RawAddress), &own, reinterpret_cast<void**>(&own_map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map == own_map) {
    return pc - map->l_addr;
  }
  return pc;
#endif
}

std::string PathBase(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TraceShort(const StackTrace& trace) {
  std::string out = "[";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (i) out += " ";
    out += trace[i].Short();
  }
  return out + "]";
}

std::string TraceBaseNames(const StackTrace& trace) {
  std::string out = "[";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (i) out += " ";
    out += trace[i].BaseName();
  }
  return out + "]";
}

std::string TraceDetailed(const StackTrace& trace) {
  std::string out;
  for (const auto& f : trace) out += "\n" + f.Detailed();
  return out;
}

std::string TraceAddresses(const StackTrace& trace) {
  std::string out = "{";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("0x{:x}", trace[i].pc());
  }
  return out + "}";
}

}  // namespace yub::addon::errors

#ifdef _WIN32
// libbacktrace's allocator where there is no mmap (MinGW) grows its vectors by 4 KiB at a time
// once they pass 4 KiB: reading a large program's line tables then copies them over and over
// (seconds to minutes). And it takes every small block from the C heap, whose allocation under
// Wine grows slow with the blocks' count (the most of a minute for a large program's functions).
// Defined here, these take the place of its own (alloc.o is not linked): vectors that double,
// and small blocks cut from large chunks, kept for the life of the process as the state itself
// is. The vector's layout is libbacktrace's.
namespace {

// Blocks of at least this size are the C heap's; smaller ones are cut from chunks.
constexpr std::size_t kLargeBlock = 256 * 1024;
constexpr std::size_t kChunk = 8 * 1024 * 1024;

std::mutex arena_mu;
char* arena_next = nullptr;
std::size_t arena_left = 0;

void* Take(std::size_t size) {
  if (yub::addon::errors::cancelled) return nullptr;
  if (size >= kLargeBlock) return std::malloc(size);
  size = (size + 15) & ~std::size_t{15};
  std::lock_guard lock(arena_mu);
  if (size > arena_left) {
    auto* chunk = static_cast<char*>(std::malloc(kChunk));
    if (chunk == nullptr) return nullptr;
    arena_next = chunk;
    arena_left = kChunk;
  }
  void* p = arena_next;
  arena_next += size;
  arena_left -= size;
  return p;
}

// A small block stays in its chunk.
void Give(void* p, std::size_t size) {
  if (p != nullptr && size >= kLargeBlock) std::free(p);
}

}  // namespace

extern "C" {
struct backtrace_vector {
  void* base;
  std::size_t size;
  std::size_t alc;
};

// Once the shown stacks' time is spent, every allocation fails: libbacktrace then gives up the
// reading under way (the state is marked failed) instead of going on for minutes.
void* backtrace_alloc(backtrace_state*, std::size_t size, backtrace_error_callback error_callback, void* data) {
  void* p = Take(size);
  if (p == nullptr && error_callback != nullptr) error_callback(data, "malloc", errno);
  return p;
}

void backtrace_free(backtrace_state*, void* p, std::size_t size, backtrace_error_callback, void*) { Give(p, size); }

// A vector's block is the C heap's or a chunk's by its capacity (size + alc), as Take decides.
void* backtrace_vector_grow(backtrace_state*, std::size_t size, backtrace_error_callback error_callback, void* data,
                            backtrace_vector* vec) {
  if (size > vec->alc) {
    std::size_t alc = vec->size == 0 ? 32 * size : 2 * vec->size;
    if (alc < vec->size + size) alc = vec->size + size;
    void* base = Take(alc);
    if (base == nullptr) {
      error_callback(data, "malloc", errno);
      return nullptr;
    }
    if (vec->size > 0) std::memcpy(base, vec->base, vec->size);
    Give(vec->base, vec->size + vec->alc);
    vec->base = base;
    vec->alc = alc - vec->size;
  }
  void* at = static_cast<char*>(vec->base) + vec->size;
  vec->size += size;
  vec->alc -= size;
  return at;
}

// The unused end stays where it is: a block's kind goes by the capacity it was made with, and
// shrinking a heap block in place would change it.
int backtrace_vector_release(backtrace_state*, backtrace_vector* vec, backtrace_error_callback, void*) {
  if (vec->size == 0) {
    Give(vec->base, vec->alc);
    vec->base = nullptr;
    vec->alc = 0;
  }
  return 1;
}

void* backtrace_vector_finish(backtrace_state* state, backtrace_vector* vec, backtrace_error_callback error_callback,
                              void* data) {
  if (!backtrace_vector_release(state, vec, error_callback, data)) return nullptr;
  void* at = vec->base;
  vec->base = nullptr;
  vec->size = 0;
  vec->alc = 0;
  return at;
}
}  // extern "C"
#endif
