#include "addon-tool/errors/stack.h"

#include <backtrace.h>

#include <mutex>
#include <unordered_map>

#include <boost/core/demangle.hpp>
#include <fmt/core.h>

// The stack is read by the system on Windows, by the unwinder elsewhere; both resolve through
// the one libbacktrace state below.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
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

// The released program keeps its debug information in "<program>.debug" beside it (split off
// with objcopy); libbacktrace reads that file in place of the program when it is there. The
// program alone still names functions from its symbol table.
std::string DebugInfoFile() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return "";
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  std::error_code ec;
  std::wstring debug = exe + L".debug";
  if (std::filesystem::is_regular_file(debug, ec)) {
    if (auto path = AnsiPath(debug); !path.empty()) return path;
  }
  return AnsiPath(exe);
}

// On Windows the line tables also hold the ranges of the copies of inline functions that the
// linker dropped, at addresses near 0: an address outside every loaded module resolves to nothing.
bool Resolvable(std::uintptr_t pc) {
  HMODULE module = nullptr;
  return ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(pc), &module);
}
#else
bool Resolvable(std::uintptr_t) { return true; }
#endif

// One resolver for the process: its libbacktrace state is made on the first stack printed, so
// the program's debug information is read once, not per thread and not for errors that are never
// printed. libbacktrace's state is used without its own locking, under the resolver's mutex;
// addresses once resolved are kept, since a stack printed twice (log and record) is common.
class Resolver {
 public:
  static Resolver& Get() {
    // Never destroyed: a libbacktrace state cannot be freed, and threads may print at exit.
    static Resolver* resolver = new Resolver;
    return *resolver;
  }

  Location Resolve(std::uintptr_t pc) {
    if (!Resolvable(pc)) return {};
    std::lock_guard lock(mu_);
    if (auto it = known_.find(pc); it != known_.end()) return it->second;
    Location loc;
    if (auto* state = State()) {
      ::backtrace_pcinfo(state, pc, &Resolver::OnLine, &Resolver::OnError, &loc);
      // The symbol table names the function the address lies in (the outermost of inlined calls).
      ::backtrace_syminfo(state, pc, &Resolver::OnSymbol, &Resolver::OnError, &loc);
    }
    if (!loc.function.empty()) loc.function = boost::core::demangle(loc.function.c_str());
    known_.emplace(pc, loc);
    return loc;
  }

 private:
  backtrace_state* State() {
    if (!made_) {
      made_ = true;
#ifdef _WIN32
      program_ = DebugInfoFile();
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

  std::mutex mu_;
  bool made_ = false;
  backtrace_state* state_ = nullptr;
  std::string program_;  // libbacktrace keeps the pointer
  std::unordered_map<std::uintptr_t, Location> known_;
};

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
  std::string out;
  for (auto pc : pcs_) {
    Location loc = Resolver::Get().Resolve(pc);
    std::string function = loc.function.empty() ? "unknown" : loc.function;
    if (IsRuntimeStart(function)) break;
    out += fmt::format("\n{}\n\t{}:{}", function, loc.file.empty() ? "unknown" : loc.file, loc.line);
  }
  return out;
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
