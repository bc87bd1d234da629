/*
 * Parses the command line of the yub tool, runs the chosen command and prints usage text. Execute
 * builds the command tree with NewRootCommand and gives the words to ExecuteCommand, where Find
 * picks the command, ParseFlags sets the flag variables and the command's action receives the
 * remaining words. CLI11 holds the options and converts their values, but the walk over the
 * arguments is done here. The root's flag variables and the help switches live in RootOptions,
 * which must outlive the tree because its options write into it.
 */
#include "admin-tool/cli/root.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <map>
#include <optional>

#include "common/encoding/quote.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/tab_writer.h"

namespace yub::admin::cli {

using common::encoding::GoQuote;

namespace {

const Command& Root(const Command& c) {
  const Command* r = &c;
  while (r->parent != nullptr) r = r->parent;
  return *r;
}

// Builds the path from the root down by recursion, for example "yub ui show".
std::string CommandPath(const Command& c) {
  return c.parent == nullptr ? c.Name() : CommandPath(*c.parent) + " " + c.Name();
}

// Names below the root, outermost first.
std::string CmdName(const Command& c) {
  std::vector<std::string> names;
  const std::string root = Root(c).Name();
  // Stops by name and not by position, so the result for the root itself is empty. For "yub ui
  // show" the walk collects "show", "ui", and the loop below reverses them.
  for (const Command* p = &c; p != nullptr && p->Name() != root; p = p->parent) names.push_back(p->Name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out += (out.empty() ? "" : " ") + *it;
  return out;
}

// A short-lived view of one option. The CLI11 app owns opt, so a Flag must not outlive its
// command.
struct Flag {
  CLI::Option* opt;
  std::string name;
  char shorthand = 0;
  bool is_bool = false;
  bool is_int = false;
};

Flag Describe(CLI::Option* opt) {
  Flag f{opt, opt->get_lnames().empty() ? "" : opt->get_lnames().front()};
  if (!opt->get_snames().empty()) f.shorthand = opt->get_snames().front()[0];
  // An option that expects no items is a switch: it takes no value from the next word.
  f.is_bool = opt->get_items_expected() == 0;
  // "INT" is the type name CLI11 gives to options bound to a signed integer.
  f.is_int = opt->get_type_name() == "INT";
  return f;
}

std::vector<Flag> LocalFlags(const Command& c) {
  std::vector<Flag> out;
  for (CLI::Option* o : c.app->get_options()) out.push_back(Describe(o));
  std::sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return out;
}

// Collects from the ancestors only the flags they list as persistent; a listed name without an
// option is skipped. The root has no parent and so inherits nothing.
std::vector<Flag> InheritedFlags(const Command& c) {
  std::vector<Flag> out;
  for (const Command* p = c.parent; p != nullptr; p = p->parent) {
    for (const std::string& name : p->persistent) {
      if (auto* o = p->app->get_option_no_throw("--" + name)) out.push_back(Describe(o));
    }
  }
  std::sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return out;
}

// Local flags go first because the lookups return the first match: a command's own flag wins over
// an inherited one of the same name.
std::vector<Flag> AllFlags(const Command& c) {
  auto all = LocalFlags(c);
  for (auto& f : InheritedFlags(c)) all.push_back(f);
  return all;
}

// The result points into the vector passed in, so that vector must stay alive and unchanged while
// the pointer is used.
const Flag* FindLong(const std::vector<Flag>& flags, const std::string& name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* FindShort(const std::vector<Flag>& flags, char c) {
  for (const Flag& f : flags) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

std::string FlagUsages(const std::vector<Flag>& flags) {
  std::string out;
  for (const Flag& f : flags) {
    // Both forms put eight characters before the name, so long names line up with or without a
    // shorthand.
    std::string line = f.shorthand ? std::string("  -") + f.shorthand + ", --" + f.name : "      --" + f.name;
    if (!f.is_bool) {
      const std::string def = f.opt->get_default_str();
      // Text defaults are quoted and integers are not, so an empty text default still shows.
      line += "=" + (f.is_int ? def : GoQuote(def));
    }
    out += line + "\t" + f.opt->get_description() + "\n";
  }
  return out;
}

std::string RPad(const std::string& s, size_t width) {
  // The size test also guards the unsigned subtraction, which would wrap for a string longer than
  // the width.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Sorts pointers, leaving the tree's own order as it is. The children stay owned by c.
std::vector<const Command*> SortedChildren(const Command& c) {
  std::vector<const Command*> kids;
  for (const auto& k : c.children) kids.push_back(k.get());
  std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return kids;
}

void PrintUsage(const Command& c) {
  std::cout << UsageText(c);
  std::cout.flush();
}

// Words of args that are not flags or flag values, by index.
std::vector<size_t> NonFlagWords(const std::vector<std::string>& args, const Command& c) {
  const auto flags = AllFlags(c);
  std::vector<size_t> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are plain arguments, so they cannot select a command.
    if (s == "--") break;
    if (s.size() > 1 && s[0] == '-') {
      if (s.find('=') != std::string::npos) continue;
      const Flag* f = s[1] == '-' ? FindLong(flags, s.substr(2)) : (s.size() == 2 ? FindShort(flags, s[1]) : nullptr);
      // In "--host h1 ui" the word h1 is skipped as a value and ui is found. An unknown flag is
      // taken to need a value too, while grouped shorthands such as "-ab" do not skip the next
      // word.
      bool takes_value = s[1] == '-' || s.size() == 2 ? (f == nullptr || !f->is_bool) : false;
      if (takes_value) ++i;
      continue;
    }
    // An empty word and a lone "-" are not offered as command names.
    if (!s.empty() && s[0] != '-') words.push_back(i);
  }
  return words;
}

// The child selected by word: exact name, else the one child whose name begins with it.
Command* FindChild(const Command& c, const std::string& word) {
  Command* prefixed = nullptr;
  int matches = 0;
  for (const auto& k : c.children) {
    // An exact name wins at once, even when it is also the beginning of another child's name.
    if (k->Name() == word) return k.get();
    if (k->Name().compare(0, word.size(), word) == 0) {
      prefixed = k.get();
      ++matches;
    }
  }
  // With children "cert" and "cloudian", "ce" selects cert, but "c" fits both and selects none.
  return matches == 1 ? prefixed : nullptr;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Suggestions(const Command& c, const std::string& word) {
  std::string out;
  for (const auto& k : c.children) {
    if (k->Name() == "help" && c.parent == nullptr) continue;
    // "shwo" is two edits from "show" and is suggested. The prefix test adds longer names that the
    // distance would rule out, ignoring case.
    if (Distance(word, k->Name()) <= 2 || Lower(k->Name()).starts_with(Lower(word))) {
      out += "\t" + k->Name() + "\n";
    }
  }
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

// The outcome of a search: cmd is the deepest command reached, and error is set only when the root
// could not match a word.
struct Found {
  Command* cmd;
  std::vector<std::string> rest;  // arguments with the command words removed
  std::optional<std::string> error;
};

Found Find(Command& root, std::vector<std::string> args) {
  Command* c = &root;
  for (;;) {
    // Worked out again at each level, because the flags known to the current command decide which
    // words are values. Each round removes one word, so the loop ends.
    auto words = NonFlagWords(args, *c);
    if (words.empty()) break;
    Command* next = FindChild(*c, args[words.front()]);
    if (next == nullptr) break;
    // Removes by index, so a later argument with the same text as the command word stays.
    args.erase(args.begin() + static_cast<long>(words.front()));
    c = next;
  }
  // Only the root refuses an unmatched word. Below it the word stays in rest as an argument, as
  // with "ui" in "help ui".
  if (c->parent == nullptr && !c->children.empty()) {
    auto words = NonFlagWords(args, *c);
    if (!words.empty()) {
      const std::string& w = args[words.front()];
      return {c, args, "unknown command " + GoQuote(w) + " for " + GoQuote(CommandPath(*c)) + Suggestions(*c, w)};
    }
  }
  return {c, args, std::nullopt};
}

// Checks the text itself before handing it to CLI11, so that bad values get the wording built by
// invalid, such as: invalid argument "x" for "--port" flag: parsing "x": invalid syntax.
std::expected<void, std::string> SetValue(const Flag& f, const std::string& value) {
  auto invalid = [&](const std::string& why) {
    std::string name = f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
    return std::unexpected("invalid argument " + GoQuote(value) + " for " + GoQuote(name) + " flag: " + why);
  };
  std::string v = value;
  if (f.is_bool) {
    // These are the spellings that Go's ParseBool accepts; others, such as "yes", are refused.
    static const std::map<std::string, bool> kBools{{"1", true}, {"t", true}, {"T", true}, {"TRUE", true},
                                                    {"true", true}, {"True", true}, {"0", false}, {"f", false},
                                                    {"F", false}, {"FALSE", false}, {"false", false},
                                                    {"False", false}};
    auto it = kBools.find(value);
    if (it == kBools.end()) return invalid("parsing " + GoQuote(value) + ": invalid syntax");
    v = it->second ? "true" : "false";
  } else if (f.is_int) {
    // strtoll sets errno only on failure, so an old ERANGE would otherwise pass for an overflow of
    // this value.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. The number is written back in decimal, so CLI11
    // receives the value already resolved.
    long long n = std::strtoll(value.c_str(), &end, 0);
    // strtoll skips leading space and accepts empty text without a stray character at end, so both
    // need their own test.
    if (value.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(value[0]))) {
      return invalid("parsing " + GoQuote(value) + ": invalid syntax");
    }
    if (errno == ERANGE) return invalid("parsing " + GoQuote(value) + ": value out of range");
    v = std::to_string(n);
  }
  try {
    // Clearing first makes the last of several uses of a flag win. add_result stores the text, and
    // run_callback converts it and writes the bound variable. The stored result also lets
    // MissingRequired count the flag as given.
    f.opt->clear();
    f.opt->add_result(v);
    f.opt->run_callback();
  } catch (const CLI::Error& e) {
    return invalid(e.what());
  }
  return {};
}

// Parses the flags of c anywhere in args; the rest are positional arguments.
std::expected<std::vector<std::string>, std::string> ParseFlags(const Command& c,
                                                                std::vector<std::string> args) {
  const auto flags = AllFlags(c);
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string s = args[i];
    // An empty word and a lone "-" count as arguments.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      // Words after "--" are kept as they are, even those that begin with "-".
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string name = s.substr(2);
      // Refuses forms such as "---x" and "--=x". A bare "--" was handled above.
      if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected("bad flag syntax: " + s);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* f = FindLong(flags, name);
      if (f == nullptr) return std::unexpected("unknown flag: --" + name);
      if (!value) {
        // A switch does not take the next word: "--name false" sets it to true and leaves "false"
        // as an argument. Turning it off needs "--name=false".
        if (f->is_bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is taken even if it begins with "-".
          value = args[++i];
        } else {
          return std::unexpected("flag needs an argument: " + s);
        }
      }
      if (auto ok = SetValue(*f, *value); !ok) return std::unexpected(ok.error());
      continue;
    }
    std::string shorts = s.substr(1);
    // Takes one letter per round. If a is a switch and p takes a value, "-ap8" sets a, then p to
    // 8; "-p=8" and "-p 8" give the same value for p.
    while (!shorts.empty()) {
      char ch = shorts[0];
      const Flag* f = FindShort(flags, ch);
      if (f == nullptr) {
        return std::unexpected("unknown shorthand flag: '" + std::string(1, ch) + "' in -" + shorts);
      }
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts.clear();
      } else if (f->is_bool) {
        value = "true";
        shorts.erase(0, 1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts.clear();
      } else {
        return std::unexpected("flag needs an argument: '" + std::string(1, ch) + "' in -" + shorts);
      }
      if (auto ok = SetValue(*f, value); !ok) return std::unexpected(ok.error());
    }
  }
  return positional;
}

// The parser's complaint about required flags that were not given, or empty.
std::string MissingRequired(const Command& c) {
  std::vector<std::string> names;
  // Looks at the command's own options, not at inherited ones. An option counts as given once
  // SetValue has stored a result.
  for (CLI::Option* o : c.app->get_options())
    if (o->get_required() && o->count() == 0) names.push_back(GoQuote(o->get_name(false, true).substr(2)));
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) list += (i ? " " : "") + names[i];
  return "required flag(s) " + list + " not set";
}

// Gives every command its help flag (node references of a map stay valid).
void AddHelpFlags(Command& c, std::map<const Command*, bool>& help) {
  // The option keeps a reference to the map entry, so the map must live as long as the command is
  // parsed.
  c.app->add_flag("-h,--help", help[&c], "help for " + c.Name());
  for (auto& k : c.children) AddHelpFlags(*k, help);
}

// The words a and b give [`a` `b`], and no words give [].
std::string QuoteBack(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " `" : "`") + words[i] + "`";
  return out + "]";
}

}  // namespace

// Computes the Levenshtein distance without regard to case, keeping two rows of the table. "shwo"
// against "show" gives 2, since swapped letters count as two changes.
int Distance(const std::string& a0, const std::string& b0) {
  const std::string a = Lower(a0), b = Lower(b0);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: turning an empty text into the first j letters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the finished row in prev. If a is empty the loop does not run, and this is the
  // length of b.
  return prev[b.size()];
}

// Sections without content are left out. The columns are separated by tabs until AlignTabs lays
// out the whole text at the end.
std::string UsageText(const Command& c) {
  const bool is_root = c.parent == nullptr;
  std::string t = "NAME:\n\t" + (is_root ? c.Name() : CmdName(c)) + " - " + c.short_text + "\n";
  t += "\nUSAGE:\n\t" + (is_root ? c.use : CommandPath(*c.parent) + " " + c.use) + " [flags]\n";
  if (is_root) t += "\nVERSION:\n\t" + c.version + "\n";
  if (!c.children.empty()) {
    // The name column is at least 11 wide and grows with the longest child name.
    size_t pad = 11;
    for (const auto& k : c.children) pad = std::max(pad, k->Name().size());
    t += "\nCOMMANDS:\n";
    for (const Command* k : SortedChildren(c)) t += "\t" + RPad(k->Name(), pad) + "\t" + k->short_text + "\n";
  }
  if (auto local = LocalFlags(c); !local.empty()) t += "\nOPTIONS:\n" + FlagUsages(local);
  if (auto inherited = InheritedFlags(c); !inherited.empty()) t += "\nGLOBAL OPTIONS:\n" + FlagUsages(inherited);
  t += "\n";
  return AlignTabs(t);
}

std::unique_ptr<Command> NewRootCommand(RootOptions& options) {
  auto root = NewCommand("yub <subcommand>", "Halvek Pellory Yubrel\n\t\t   (YUB) middleware Command-line tool");
  root->version = options.version;
  root->app->add_option("--host", options.global.host, "the host of YUB keeper service");
  root->app->add_option("--port", options.global.port, "the port of YUB keeper service");
  root->app->add_flag("--version", options.show_version, "version for yub");
  root->persistent = {"host", "port"};
  for (auto make : {cmd::NewEndpointCommand, cmd::NewCertCommand, cmd::NewArgsCommand, cmd::NewDBCommand,
                    cmd::NewServiceCommand, cmd::NewConfigCommand, cmd::NewPelloryCommand, cmd::NewUICommand,
                    cmd::NewECSCommand, cmd::NewCloudianCommand, cmd::NewPlatformsCommand}) {
    root->Add(make());
  }
  // Added apart from the lists because it needs the version, while the makers in the loops take no
  // argument.
  root->Add(cmd::NewMigrationCommand(options.version));
  for (auto make : {cmd::NewShowCommand, cmd::NewRuvoCommand, cmd::NewAmazonCommand, cmd::NewSupportCommand,
                    cmd::NewJvmargsCommand}) {
    root->Add(make());
  }
  Command* r = root.get();
  auto& help = root->Add(NewCommand("help [command]", "Help about any command"));
  // The action holds a plain pointer to the root. That holds because the tree owns this command,
  // so the root lives at least as long.
  help.action = [r](const Invocation& inv) {
    // Uses the same search as a normal run, so shortened command names work here too. An unknown
    // topic prints the root's usage, and the status is 0 either way.
    Found f = Find(*r, inv.args);
    if (f.error) {
      std::cout.flush();
      std::cerr << "Unknown help topic " << QuoteBack(inv.args) << "\n";
      std::cerr.flush();
      PrintUsage(*r);
    } else {
      PrintUsage(*f.cmd);
    }
    return 0;
  };
  // Must come after the last Add, since it visits only the commands already in the tree; one added
  // later would have no help flag.
  AddHelpFlags(*root, options.help);
  return root;
}

namespace {

// Returns 1 for a failure found here and otherwise the action's own status. Such a failure goes to
// stderr with "Error: " and again, bare, to stdout.
int ExecuteCommand(Command& root, RootOptions& options, const std::vector<std::string>& args) {
  Found f = Find(root, args);
  if (f.error) {
    std::cerr << "Error: " << *f.error << "\n"
              << "Run '" << CommandPath(*f.cmd) << " --help' for usage.\n";
    std::cerr.flush();
    std::cout << *f.error << "\n";
    return 1;
  }
  auto positional = ParseFlags(*f.cmd, f.rest);
  if (!positional) {
    std::cerr << "Error: " << positional.error() << "\n";
    std::cerr.flush();
    PrintUsage(*f.cmd);
    std::cerr << "\n";
    std::cerr.flush();
    std::cout << positional.error() << "\n";
    return 1;
  }
  // Comes after flag parsing, so a bad flag is reported even beside --help, but before the
  // required-flag check, so help works without those flags.
  if (options.help[f.cmd]) {
    PrintUsage(*f.cmd);
    return 0;
  }
  // The version is printed only when no subcommand was selected.
  if (f.cmd->parent == nullptr && options.show_version) {
    std::cout << f.cmd->Name() << " version " << options.version << "\n";
    return 0;
  }
  // A command without an action only groups its children, so running it shows its usage.
  if (!f.cmd->action) {
    PrintUsage(*f.cmd);
    return 0;
  }
  if (auto missing = MissingRequired(*f.cmd); !missing.empty()) {
    std::cerr << "Error: " << missing << "\n";
    std::cerr.flush();
    PrintUsage(*f.cmd);
    std::cerr << "\n";
    std::cerr.flush();
    std::cout << missing << "\n";
    return 1;
  }
  return f.cmd->action(Invocation{f.cmd, *positional, options.global});
}

}  // namespace

int Execute(int argc, char** argv, const std::string& version) {
  RootOptions options{.version = version};
  auto root = NewRootCommand(options);
  // Drops the program name, so argc must be at least 1. The options and the tree both stay alive
  // until the action has returned.
  int status = ExecuteCommand(*root, options, std::vector<std::string>(argv + 1, argv + argc));
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}

}  // namespace yub::admin::cli
