// Call stacks captured when an error is made: at most 32 return addresses, turned into function
// names, files and lines only when shown to the user. Capturing is cheap; resolving reads the
// program's debug information, which for a large program takes a second or more: a
// stack printed for a record or a log file lists its raw addresses, one shown to the user (inside
// a ShownScope) is resolved within a time limit for the whole process, past which it lists raw
// addresses too.
// Thread-safe: a Stack is immutable once captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yub::addon::errors {

// One return address of a call stack.
class Frame {
 public:
  explicit Frame(std::uintptr_t pc) : pc_(pc) {}

  std::uintptr_t pc() const { return pc_; }
  // Resolved from the program's debug information; "unknown" / "unknown" / 0 when unresolved.
  std::string Function() const;
  std::string File() const;
  int Line() const;

  std::string BaseName() const;      // the file's base name
  std::string FullName() const;      // function name, line break, tab, file path
  std::string ShortFunction() const; // function name without namespaces and parameters
  std::string Short() const;         // base name ":" line
  std::string Detailed() const;      // full name ":" line
  std::string Text() const;          // "function file:line", or "unknown"

 private:
  std::uintptr_t pc_;
};

using StackTrace = std::vector<Frame>;

// The return addresses of one thread's stack, outermost call last.
class Stack {
 public:
  Stack() = default;
  explicit Stack(std::vector<std::uintptr_t> pcs) : pcs_(std::move(pcs)) {}

  // Captures the stack of the calling thread, leaving out the innermost `skip` frames of the
  // caller (0 keeps the function that calls Capture).
  static std::shared_ptr<const Stack> Capture(std::size_t skip);

  const std::vector<std::uintptr_t>& pcs() const { return pcs_; }
  StackTrace Trace() const;
  // Every frame as a line break and its detailed form, up to the C runtime's start-up routine.
  // Outside a ShownScope, and inside it for the frames not resolved in time, a frame is its raw
  // address in place of the function name ("0x140012345\n\tunknown:0"; the address as linked,
  // for the program's own frames, so that the debug information names it later) and the
  // listing has every captured frame.
  std::string Detailed() const;

 private:
  std::vector<std::uintptr_t> pcs_;
};

using StackPtr = std::shared_ptr<const Stack>;

inline constexpr std::size_t kMaxStackDepth = 32;

// While one lives, the calling thread's stacks print resolved (Stack::Detailed): for text the
// user sees. Scopes nest.
class ShownScope {
 public:
  ShownScope();
  ~ShownScope();
  ShownScope(const ShownScope&) = delete;
  ShownScope& operator=(const ShownScope&) = delete;
};

// The time that shown stacks may wait for their resolution, summed over the process (2 s unless
// set). Once it is spent no stack waits again; what was resolved meanwhile is still used.
void SetResolveTimeLimit(std::chrono::milliseconds limit);

// The address of a frame as its raw form prints it: as linked, for the program's own frames.
std::uintptr_t RawAddress(std::uintptr_t pc);

// Base name of a path: "" gives ".", "/" gives "/", trailing slashes are dropped first.
std::string PathBase(std::string path);

// Print forms of a trace: "[a b c]" of the short forms, and one line break plus detailed form
// per frame. Addresses is the list of program counters in hexadecimal literals.
std::string TraceShort(const StackTrace& trace);
std::string TraceBaseNames(const StackTrace& trace);
std::string TraceDetailed(const StackTrace& trace);
std::string TraceAddresses(const StackTrace& trace);

}  // namespace yub::addon::errors
