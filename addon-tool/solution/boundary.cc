#include "addon-tool/solution/boundary.h"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "common/encoding/quote.h"

namespace yub::addon::solution {
namespace {

using common::encoding::GoQuote;

// C0 controls, DEL and the C1 controls in their UTF-8 form (ESC, CSI and the like).
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// CON, NUL, COM0 to COM9, COM¹ to COM³ (and LPT the same) name a device in every folder on
// Windows, in any case, also with an extension ("nul.txt") or blanks before it.
bool IsWindowsDevice(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CON" || upper == "NUL" || upper == "AUX" || upper == "PRN" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A word of the command line: CLI11 splits names at "," and values at "=" and ":", and takes
// "{" for a default.
std::string CommandWordProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (HasControl(name)) return "it contains a control character";
  if (name.find(' ') != std::string_view::npos) return "it contains a blank";
  for (char c : std::string_view("=:{},")) {
    if (name.find(c) != std::string_view::npos) return fmt::format("it contains \"{}\"", c);
  }
  return "";
}

Status Named(std::string_view what, std::string_view name, const std::string& problem) {
  if (problem.empty()) return {};
  return std::unexpected(errors::Newf("{} {} is not valid: {}", what, GoQuote(name), problem));
}

// An empty name would run the program at the folder's root.
Status CheckAction(std::string_view action) {
  return Named("action name", action, action.empty() ? "it is empty" : PathNameProblem(action));
}

Status CheckTriggers(const TriggerList& triggers) {
  for (const auto& t : triggers) {
    if (auto s = Named("trigger event", t.Event, TerminalProblem(t.Event)); !s) return s;
    if (auto s = CheckAction(t.Action); !s) return s;
  }
  return {};
}

}  // namespace

std::string PathNameProblem(std::string_view name) {
  if (HasControl(name)) return "it contains a control character";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return "it contains a path separator";
  }
  if (name.find("..") != std::string_view::npos) return "it contains \"..\"";
  // A drive ("c:x" is relative to another folder of drive c) or a data stream on Windows.
  if (name.find(':') != std::string_view::npos) return "it contains \":\"";
  // What Windows refuses in a file name, so that a folder made elsewhere installs there too.
  for (char c : std::string_view("*?|<>\"")) {
    if (name.find(c) != std::string_view::npos) return fmt::format("it contains \"{}\"", c);
  }
  // Windows drops a trailing dot or blank: "db." would name the folder "db".
  if (!name.empty() && name.back() == '.') return "it ends with a dot";
  if (!name.empty() && name.back() == ' ') return "it ends with a blank";
  if (IsWindowsDevice(name)) return "it is a device name on Windows";
  return "";
}

std::string TerminalProblem(std::string_view text) {
  return HasControl(text) ? "it contains a control character" : "";
}

std::string InputNameProblem(std::string_view name) { return CommandWordProblem(name); }

std::string OperationNameProblem(std::string_view name) {
  if (!name.empty() && (name.front() == '-' || name.front() == '!')) {
    return fmt::format("it starts with \"{}\"", name.front());
  }
  return CommandWordProblem(name);
}

Status CheckInputNames(const InputList& inputs) {
  // Flag name (without "input-") to the input that declared it, and whether it is a file flag.
  std::map<std::string, std::pair<const Input*, bool>> flags;
  auto declare = [&](const Input& in, std::string flag, bool file) -> Status {
    auto [it, added] = flags.emplace(flag, std::make_pair(&in, file));
    if (added) return {};
    const auto& [first, first_is_file] = it->second;
    std::string also;
    if (file || first_is_file) {
      also = fmt::format(", the file flag of input {}", GoQuote(file ? in.Name : first->Name));
    }
    const Input& later = file ? *first : in;
    return std::unexpected(
        errors::Newf("input name {} is declared twice (flag --input-{}{})", GoQuote(later.Name), flag, also));
  };
  for (const auto& in : inputs) {
    if (auto p = InputNameProblem(in.Name); !p.empty()) {
      return std::unexpected(errors::Newf("{} is not a valid input name: {}", GoQuote(in.Name), p));
    }
    std::string flag = Lower(in.Name);
    if (auto s = declare(in, flag, false); !s) return s;
    if (!in.IsArray && in.View == "multiline") {
      if (auto s = declare(in, flag + "-file", true); !s) return s;
    }
  }
  return {};
}

Status CheckManifestNames(const Manifest& m) {
  if (auto s = Named("vendor", m.Vendor, PathNameProblem(m.Vendor)); !s) return s;
  if (auto s = Named("add-on name", m.Name, PathNameProblem(m.Name)); !s) return s;
  if (auto s = Named("version", m.Version, TerminalProblem(m.Version)); !s) return s;
  if (auto s = CheckInputNames(m.Inputs); !s) return s;
  if (auto s = CheckTriggers(m.Triggers); !s) return s;
  std::map<std::string, int, std::less<>> operations;
  for (const auto& op : m.Operations) {
    if (auto s = Named("operation name", op.Name, OperationNameProblem(op.Name)); !s) return s;
    // Pellory's behaviour record of the operation needs one: without it the operation would fail
    // only once its record types were made.
    if (op.Description.empty()) {
      return std::unexpected(errors::Newf("operation {} has no description", GoQuote(op.Name)));
    }
    if (++operations[op.Name] > 1) {
      return std::unexpected(errors::Newf("operation name {} is declared twice", GoQuote(op.Name)));
    }
    if (auto s = CheckInputNames(op.Inputs); !s) {
      return std::unexpected(errors::Wrapf(s.error(), "operation {}", GoQuote(op.Name)));
    }
    if (auto s = CheckAction(op.Action); !s) return s;
  }
  std::map<std::string, int, std::less<>> elements;
  for (const auto& e : m.Elements) {
    if (auto s = Named("element name", e.Name, e.Name.empty() ? "it is empty" : PathNameProblem(e.Name)); !s) {
      return s;
    }
    if (auto s = Named("element type", e.Type, TerminalProblem(e.Type)); !s) return s;
    if (++elements[e.Name] > 1) {
      return std::unexpected(errors::Newf("element name {} is declared twice", GoQuote(e.Name)));
    }
    if (auto s = CheckTriggers(e.Triggers); !s) return s;
  }
  return {};
}

Status CheckInside(const std::string& folder, const std::string& path, platform::Env& env) {
  const char sep = env.PathSeparator();
  auto is_sep = [&](char c) { return c == '/' || c == sep; };
  std::string base = folder;
  while (base.size() > 1 && is_sep(base.back())) base.pop_back();
  auto outside = [&] {
    return std::unexpected(errors::Newf("{} is not inside the solution folder {}", path, folder));
  };
  if (path.compare(0, base.size(), base) != 0) return outside();
  const bool base_ends_open = base.empty() || is_sep(base.back());
  if (path.size() > base.size() && !base_ends_open && !is_sep(path[base.size()])) return outside();

  std::string current = base;
  std::size_t pos = base.size();
  while (pos < path.size()) {
    while (pos < path.size() && is_sep(path[pos])) ++pos;
    std::size_t end = pos;
    while (end < path.size() && !is_sep(path[end])) ++end;
    std::string_view part(path.data() + pos, end - pos);
    pos = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") return outside();
    if (!current.empty() && !is_sep(current.back())) current += sep;
    current += part;
    auto info = env.Stat(current, false);
    if (!info) return {};
    if (info->kind == platform::FileKind::kSymlink) {
      return std::unexpected(errors::Newf("{} is a link: links are not followed below the solution folder", current));
    }
    if (info->kind == platform::FileKind::kDirectory) continue;
    const bool last = path.find_first_not_of(std::string{'/', sep}, pos) == std::string::npos;
    if (!last || info->kind != platform::FileKind::kRegular) {
      return std::unexpected(errors::Newf("{} is not a regular file of the solution folder", current));
    }
  }
  return {};
}

}  // namespace yub::addon::solution
