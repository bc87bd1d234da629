#include "addon-tool/errors/stack.h"

// libbacktrace reads the DWARF line tables on Windows too (MinGW writes them into the .exe);
// there Boost.Stacktrace is used header-only, and the stack is read by the system.
#ifdef _WIN32
#include <windows.h>
#else
#define BOOST_STACKTRACE_LINK
#endif
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <fmt/core.h>

namespace yub::addon::errors {
namespace {

boost::stacktrace::frame BoostFrame(std::uintptr_t pc) {
  return boost::stacktrace::frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc));
}

// On Windows the line tables also hold the ranges of the copies of inline functions that the
// linker dropped, at addresses near 0: an address outside every loaded module resolves to nothing.
bool Resolvable(std::uintptr_t pc) {
#ifdef _WIN32
  HMODULE module = nullptr;
  return ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(pc), &module);
#else
  (void)pc;
  return true;
#endif
}

// The C runtime's routines that call main: a listing stops before them.
bool IsRuntimeStart(const std::string& fn) {
  return fn == "__libc_start_call_main" || fn == "__libc_start_main" || fn == "_start" ||
         fn.starts_with("__libc_start_main@") || fn == "__tmainCRTStartup" || fn == "mainCRTStartup";
}

}  // namespace

std::string Frame::Function() const {
  std::string name = Resolvable(pc_) ? BoostFrame(pc_).name() : "";
  return name.empty() ? "unknown" : name;
}

std::string Frame::File() const {
  std::string file = Resolvable(pc_) ? BoostFrame(pc_).source_file() : "";
  return file.empty() ? "unknown" : file;
}

int Frame::Line() const { return Resolvable(pc_) ? static_cast<int>(BoostFrame(pc_).source_line()) : 0; }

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
  if (!Resolvable(pc_)) return "unknown";
  auto f = BoostFrame(pc_);
  std::string name = f.name();
  if (name.empty()) return "unknown";
  std::string file = f.source_file();
  return fmt::format("{} {}:{}", name, file.empty() ? "unknown" : file, f.source_line());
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
    Frame f(pc);
    if (IsRuntimeStart(f.Function())) break;
    out += "\n";
    out += f.Detailed();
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
