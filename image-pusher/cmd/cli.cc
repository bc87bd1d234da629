/*
 * Turns an argument list into one command's options and runs that command. A table of declared
 * flags drives both the CLI11 bindings and the hand-written usage text, so a flag is parsed and
 * shown under the same name. Parse works on a Parser that lives only for the call and returns a
 * copy of the chosen command's fields, a help text, or a failure with the usage that fits it.
 * Execute prints that outcome or hands the options to the matching Run overload. Required flags
 * are checked after CLI11 has finished, so that all missing ones can be reported together.
 */
#include "image-pusher/cmd/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <functional>

namespace yub::image_pusher::cmd {
namespace {

constexpr const char* kDescription = "Yubrel image pusher CLI";
constexpr const char* kHelpFlagHelp = "Show context-sensitive help.";

// One declared flag: how it is shown, and how it is bound to its field.
struct Flag {
  // Kept without dashes; FlagUsage, the binding loop and the lookup in Parse each put "--" in
  // front.
  std::string name;
  std::string placeholder;  // empty for a boolean flag
  std::string env;
  // Shown in help only. The effective default is whatever the bound field holds before parsing.
  std::string default_text;
  // CLI11 is not told about this; Parse enforces it, and CommandUsage spells such flags out in the
  // usage line.
  bool required = false;
  std::string help;
  // Holds references into the Parser that declared the flag, so it must not be called after that
  // Parser is gone.
  std::function<CLI::Option*(CLI::App&, const std::string& spec)> bind;
};

// Built by position (name, help, hidden, flags), so reordering the members would silently change
// what the initializers in Parser mean.
struct Command {
  std::string name;
  std::string help;
  bool hidden = false;
  std::vector<Flag> flags;
  // Owned by the Parser's app. Null until the loop at the end of the Parser constructor registers
  // the subcommand.
  CLI::App* app = nullptr;
};

std::string FlagUsage(const Flag& f) {
  return f.placeholder.empty() ? "--" + f.name : "--" + f.name + "=" + f.placeholder;
}

// Pads each left cell to the widest one plus four spaces. With "push-images" (11) and
// "verify-integrity" (16) the first row gets 16 - 11 + 4 = 9 spaces. Widths are byte counts, so
// non-ASCII text would misalign.
std::string Columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows)
    out += "  " + left + std::string(width - left.size() + 4, ' ') + right + "\n";
  return out;
}

std::string ProgramUsage(const std::vector<Command>& commands) {
  std::string out = fmt::format("Usage: {} <command> [flags]\n\n{}\n\nFlags:\n", kProgramName, kDescription);
  out += Columns({{"-h, --help", kHelpFlagHelp}});
  out += "\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : commands)
    if (!c.hidden) rows.emplace_back(c.name, c.help);
  out += Columns(rows);
  out += fmt::format("\nRun \"{} <command> --help\" for more information on a command.\n", kProgramName);
  return out;
}

// Required flags appear one by one in declared order and optional ones collapse into "[flags]",
// which is left out when there are none, as for checksum.
std::string CommandUsage(const Command& c) {
  std::string line = fmt::format("Usage: {} {}", kProgramName, c.name);
  for (const auto& f : c.flags)
    if (f.required) line += " " + FlagUsage(f);
  if (std::any_of(c.flags.begin(), c.flags.end(), [](const Flag& f) { return !f.required; })) line += " [flags]";
  std::string out = line + "\n\n" + c.help + "\n\nFlags:\n";
  std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", kHelpFlagHelp}};
  for (const auto& f : c.flags) {
    std::string help = f.help;
    // Gathers the variable and the default into one parenthesis. For concurrency the result ends
    // in "($PUSH_CONCURRENCY; default: 3)"; a flag with neither gets no parenthesis.
    std::vector<std::string> notes;
    if (!f.env.empty()) notes.push_back("$" + f.env);
    if (!f.default_text.empty()) notes.push_back("default: " + f.default_text);
    if (!notes.empty()) {
      std::string joined;
      for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
      help += " (" + joined + ")";
    }
    // The four spaces stand in for "-h, ", so long names line up under "--help".
    rows.emplace_back("    " + FlagUsage(f), help);
  }
  out += Columns(rows);
  return out;
}

// Declares a flag that takes a value and writes it straight into field. The field is held by
// reference and must outlive the parse; its type decides which conversion CLI11 applies.
template <class T>
Flag Valued(std::string name, std::string env, T& field, bool required, std::string help,
          std::string placeholder = "STRING") {
  Flag f{std::move(name), std::move(placeholder), std::move(env), "", required, std::move(help), nullptr};
  // The name is copied from f.env because the env parameter has already been moved from, and
  // copied into the closure because f itself is copied and moved into the table later.
  f.bind = [&field, env = f.env](CLI::App& app, const std::string& spec) {
    auto* o = app.add_option(spec, field);
    // An empty name means the flag has no variable, as with push-image-log and package.
    if (!env.empty()) o->envname(env);
    return o;
  };
  return f;
}

// Holds the parse's fields and the declared command table; the bindings point into it, so it
// stays where it was made.
struct Parser {
  PushImages push;
  ChecksumPackage checksum;
  CLI::App app{kDescription, std::string(kProgramName)};
  std::vector<Command> commands;

  // Declaring these also suppresses the implicit moves, so a Parser cannot be relocated under its
  // bindings.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Parser() {
    app.set_help_flag("-h,--help", kHelpFlagHelp);
    // A minimum of zero lets a bare invocation through CLI11, and Parse then answers with its own
    // "expected one of" message.
    app.require_subcommand(0, 1);

    Command p{"push-images", "Push Yubrel operator and service package and images to a given container registry"};
    p.flags.push_back(Valued("project", "REPO_PROJECT", push.Project, true, "repo/project to store images"));
    p.flags.push_back(Valued("username", "REPO_USERNAME", push.Username, true, "repo username"));
    p.flags.push_back(Valued("password", "REPO_PASSWORD", push.Password, true, "repo usr password"));
    Flag ext = Valued("is-external-cluster", "IS_EXTERNAL_CLUSTER", push.IsExternalCluster, false,
                    "The cluster is an external cluster or not, by default is false");
    // Read from the field before any parsing, so the help shows the struct's initial value and the
    // two cannot drift apart.
    ext.default_text = push.IsExternalCluster;
    p.flags.push_back(ext);
    Flag conc = Valued("concurrency", "PUSH_CONCURRENCY", push.Concurrency, false,
                     "Number of images to push concurrently", "INT");
    conc.default_text = std::to_string(push.Concurrency);
    p.flags.push_back(conc);
    Flag ret = Valued("retries", "RETRIES", push.Retries, false, "Number of retries per image", "INT");
    ret.default_text = std::to_string(push.Retries);
    p.flags.push_back(ret);
    Flag log = Valued("push-image-log", "", push.PushImageLog, false, " Push images progress log");
    log.default_text = push.PushImageLog;
    p.flags.push_back(log);
    // The empty placeholder makes FlagUsage print the bare name. The binding still accepts an
    // explicit value, as in --skip-verify-certs=false.
    Flag skip{"skip-verify-certs", "", "SKIP_VERIFY_CERTS", "false", false,
              "Skip verify Repo certificates, by default is false", nullptr};
    skip.bind = [this](CLI::App& a, const std::string& spec) {
      return a.add_flag(spec, push.SkipVerifyCerts)->envname("SKIP_VERIFY_CERTS");
    };
    p.flags.push_back(skip);
    Flag ca{"cert-ca", "ca.crt,...", "CERT_CA", "", false,
            "CA certificates used to validating repository during pushing images", nullptr};
    // The delimiter splits "a.crt,b.crt" into two entries, from the command line and the
    // environment alike. Without allow_extra_args(false) a vector option would go on taking the
    // arguments after its first value; with it, each --cert-ca takes one argument and repeats
    // append in order. Every entry must name an existing file.
    ca.bind = [this](CLI::App& a, const std::string& spec) {
      return a.add_option(spec, push.CertCA)
          ->envname("CERT_CA")
          ->delimiter(',')
          ->allow_extra_args(false)
          ->check(CLI::ExistingFile);
    };
    p.flags.push_back(ca);
    commands.push_back(std::move(p));

    commands.push_back(Command{"verify-integrity", "Verify the integrity of the packages"});

    Command c{"checksum", "Generate checksum for packages", true};
    Flag pkgflag = Valued("package", "", checksum.Package, true, "package directory");
    // Replaces the binding Valued made, to add the directory check. No variable is lost, since
    // this flag has none.
    pkgflag.bind = [this](CLI::App& a, const std::string& spec) {
      return a.add_option(spec, checksum.Package)->check(CLI::ExistingDirectory);
    };
    c.flags.push_back(pkgflag);
    commands.push_back(std::move(c));

    // Runs after the table is complete. An empty group hides a subcommand from CLI11's own help,
    // while the hidden member does so for ProgramUsage; the command can still be called.
    for (auto& cmd : commands) {
      cmd.app = app.add_subcommand(cmd.name, cmd.help);
      cmd.app->set_help_flag("-h,--help", kHelpFlagHelp);
      if (cmd.hidden) cmd.app->group("");
      for (auto& f : cmd.flags) f.bind(*cmd.app, "--" + f.name);
    }
  }

  // CLI11 marks a subcommand as parsed on entering it, so this also finds the command when parsing
  // failed among its flags. Null means that no command was reached.
  const Command* Chosen() const {
    for (const auto& c : commands)
      if (c.app->parsed()) return &c;
    return nullptr;
  }

  // A parse error quotes values; a mistyped command line could put the password into one.
  std::string Masked(std::string message) const {
    // Both sources are needed: parsing may fail before the variable is read, and a value typed on
    // the command line need not match the variable. The raw results stay available after a failed
    // parse.
    std::vector<std::string> secrets;
    for (const auto& c : commands)
      if (c.name == "push-images") secrets = c.app->get_option("--password")->results();
    if (const char* env = std::getenv("REPO_PASSWORD")) secrets.emplace_back(env);
    for (const auto& s : secrets) message = pkg::lumbra::MaskSecret(message, s);
    return message;
  }

  std::string Usage() const {
    const Command* c = Chosen();
    return c ? CommandUsage(*c) : ProgramUsage(commands);
  }
};

}  // namespace

std::expected<Cli, ParseFailure> Parse(const std::vector<std::string>& args) {
  Parser p;
  // CLI11's vector overload takes arguments from the back, so they must be handed over in reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Help requests are thrown as well, and their types derive from ParseError. Their handlers
    // must stay first, or asking for help would be reported as a failure.
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Help{p.Usage()};
  } catch (const CLI::CallForAllHelp&) {
    return Help{p.Usage()};
  } catch (const CLI::ParseError& e) {
    return std::unexpected(ParseFailure{p.Masked(e.what()), p.Usage()});
  }
  const Command* chosen = p.Chosen();
  if (!chosen) {
    std::string names;
    for (const auto& c : p.commands)
      if (!c.hidden) names += (names.empty() ? "" : ", ") + fmt::format("\"{}\"", c.name);
    return std::unexpected(ParseFailure{"expected one of " + names, p.Usage()});
  }
  // Every missing required flag is named at once, after the environment had its say.
  std::string missing;
  for (const auto& f : chosen->flags) {
    // CLI11 stores a value from the environment as a result of the option, so count() covers both
    // sources. With only --username given, the message lists "--project=STRING,
    // --password=STRING".
    if (f.required && chosen->app->get_option("--" + f.name)->count() == 0)
      missing += (missing.empty() ? "" : ", ") + FlagUsage(f);
  }
  if (!missing.empty()) return std::unexpected(ParseFailure{"missing flags: " + missing, p.Usage()});
  // The options are copied out before p is destroyed. These names must match the table, and a
  // command added there needs its own branch here, because anything unmatched is returned as
  // VerifyIntegrity.
  if (chosen->name == "push-images") return p.push;
  if (chosen->name == "checksum") return p.checksum;
  return VerifyIntegrity{};
}

void PrintError(std::FILE* err, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::string prefix = fmt::format("{}: error: ", kProgramName);
  // As wide as the prefix: 12 characters of program name plus 9 of ": error: " make 21.
  const std::string indent(prefix.size(), ' ');
  std::string out = prefix;
  size_t start = 0;
  // Writes one line per pass and indents only when another follows. Empty lines in the middle
  // survive as indentation alone, and empty text still yields the prefix and a line end.
  for (;;) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out += indent;
  }
  std::fwrite(out.data(), 1, out.size(), err);
  std::fflush(err);
}

int Execute(const std::vector<std::string>& args, const Context& ctx) {
  auto cli = Parse(args);
  if (!cli) {
    // Usage goes to ctx.Out and the message to stderr. Flushing in between keeps the usage first
    // when both reach the same terminal.
    std::fwrite(cli.error().Usage.data(), 1, cli.error().Usage.size(), ctx.Out);
    std::fputc('\n', ctx.Out);
    std::fflush(ctx.Out);
    PrintError(stderr, cli.error().Message);
    return 1;
  }
  // Starts out as success. Help has returned by the time the branches below run, so exactly one of
  // them replaces it.
  std::expected<void, Error> result;
  if (auto* help = std::get_if<Help>(&*cli)) {
    std::fwrite(help->Text.data(), 1, help->Text.size(), ctx.Out);
    std::fflush(ctx.Out);
    return 0;
  }
  if (auto* push = std::get_if<PushImages>(&*cli)) result = Run(*push, ctx);
  if (auto* verify = std::get_if<VerifyIntegrity>(&*cli)) result = Run(*verify, ctx);
  if (auto* sum = std::get_if<ChecksumPackage>(&*cli)) result = Run(*sum, ctx);
  if (!result) {
    PrintError(stderr, result.error().text);
    return 1;
  }
  return 0;
}

}  // namespace yub::image_pusher::cmd
