// config (validate, import, export) and show.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/config.h"
#include "common/sysfile/sysfile.h"

namespace yub::admin::cmd {
namespace {

// The flags of config import and export, and of show.
struct ConfigFileOptions {
  std::string file, secret;
};
struct ShowConfigOptions {
  bool with_secret = false;
};

using common::sysfile::ErrnoText;

// The export file: written into a private temporary file beside the target (mode 0600, the
// document holds every secret of the appliance) and renamed over the target only after the
// keeper answered, so a failed export leaves an older file as it was.
struct ExportFile {
  std::string target;
  // Path of the temporary file. It is non-empty from creation until Drop, which uses it to decide
  // whether there is a file to unlink.
  std::string temp;
  // -1 means that no descriptor is open; Drop and the export command both rely on that value.
  int fd = -1;

  // Closes and removes the temporary file. Both fields are reset, so a second call does nothing.
  // No destructor does this, so a caller that gives up after creation has to call it.
  void Drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }
};

Step<ExportFile> MustCreateExportFile(const Background& bg, const std::string& path) {
  struct stat st{};
  // A failing stat counts as "no file there" and skips the question; a missing folder, for
  // example, is then reported by mkstemp below.
  if (::stat(path.c_str(), &st) == 0) {
    bool overwrite = false;
    if (auto asked = model::GetConfirm(&overwrite, path + " exists, do you want to override it?"); !asked)
      return std::unexpected(bg.Fail(3, asked.error()));
    if (!overwrite) return std::unexpected(bg.Fail(3, model::Plain("file is existing")));
  }
  ExportFile f;
  f.target = path;
  size_t slash = path.rfind('/');
  // The temporary file shares the target's folder because rename can't cross file systems.
  // "/backup/yub.cfg" gives folder "/backup" and template "/backup/.yub.cfg.tmp-XXXXXX"; "yub.cfg"
  // gives "./.yub.cfg.tmp-XXXXXX"; "/yub.cfg" has its slash at 0 and takes "/".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = folder + "/." + base + ".tmp-XXXXXX";
  // mkstemp replaces the X's inside tmpl itself, so afterwards tmpl is the real name that f.temp
  // has to keep.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(bg.Fail(3, model::Plain("open " + path + ": " + ErrnoText(errno))));
  ::fchmod(fd, 0600);
  f.fd = fd;
  f.temp = tmpl;
  return f;
}

int RunConfigImport(const ConfigFileOptions& options, const cli::Invocation& inv) {
  ConfigFileOptions o = options;
  auto bg = Background::New(inv, "import YUB configuration from a file");
  if (!bg) return bg.error().status;
  // The true stands where the set commands pass their force flag.
  if (auto ok = bg->MustGetPassword(&o.secret, true); !ok) return ok.error().status;
  auto fd = bg->MustOpenFile(o.file);
  if (!fd) return fd.error().status;
  // The configuration is given the open descriptor, so the file is closed only after the keeper
  // call has returned.
  auto c = model::NewConfig({model::WithConfigIEMode(*fd, o.file, o.secret)});
  int status = CallAndPrint(*bg, [&](model::Server& s) { return model::Import(c, s); });
  ::close(*fd);
  return status;
}

int RunConfigExport(const ConfigFileOptions& options, const cli::Invocation& inv) {
  ConfigFileOptions o = options;
  auto bg = Background::New(inv, "export YUB configuration to a file");
  if (!bg) return bg.error().status;
  // The secret is settled before the file is created, so a failure here leaves no temporary file
  // behind.
  if (auto ok = bg->MustGetPassword(&o.secret, true); !ok) return ok.error().status;
  auto f = MustCreateExportFile(*bg, o.file);
  if (!f) return f.error().status;
  auto c = model::NewConfig({model::WithConfigIEMode(f->fd, f->target, o.secret)});
  // CallRPC hands the error back instead of ending the step, which leaves room to drop the
  // temporary file before the failure is reported with status 4.
  auto out = bg->CallRPC([&](model::Server& s) { return model::Export(c, s); });
  if (!out) {
    f->Drop();
    return bg->Fail(4, out.error()).status;
  }
  ::close(f->fd);
  // Marks the descriptor as closed; otherwise Drop after a failed rename would close the same
  // number a second time.
  f->fd = -1;
  if (::rename(f->temp.c_str(), f->target.c_str()) != 0) {
    // The error text is built before Drop, because close and unlink may change errno.
    model::Error e{model::Kind::kWriteFile, "rename " + f->target + ": " + ErrnoText(errno)};
    f->Drop();
    return bg->Fail(4, e).status;
  }
  // The keeper's answer is printed only once the new file is in place under its final name.
  std::cout << *out;
  return 0;
}

int RunConfigValidate(const cli::Invocation& inv) {
  return CallOnly(inv, "validate YUB configuration parameters", [](model::Server& s) { return model::Validate(s); });
}

int RunShowConfig(const ShowConfigOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "show YUB configuration parameters");
  if (!bg) return bg.error().status;
  auto cfg = model::NewConfig({model::WithConfigShowMode(o.with_secret)});
  return CallAndPrint(*bg, [&](model::Server& s) { return model::Show(cfg, s); });
}

}  // namespace

std::unique_ptr<cli::Command> NewConfigCommand() {
  auto g = cli::NewCommand("config <subcommand>", "Validate / import / export YUB configuration");

  auto& imp = g->Add(cli::NewCommand("import", "Import YUB configuration from a file"));
  // The parser writes the flags into this shared object and the action reads the same one later,
  // so it has to outlive this function.
  auto imp_o = std::make_shared<ConfigFileOptions>();
  imp.app->add_option("--file", imp_o->file, "external file path used to import YUB configuration")->required();
  imp.app->add_option("--secret", imp_o->secret, "secret of the external file");
  imp.action = Action(imp_o, RunConfigImport);

  auto& exp = g->Add(cli::NewCommand("export", "Export YUB configuration to a file"));
  auto exp_o = std::make_shared<ConfigFileOptions>();
  exp.app->add_option("--file", exp_o->file,
                      "external file path used to save YUB configuration (the file holds every secret of "
                      "YUB, protected only by the secret: keep it like a secret)")
      ->required();
  exp.app->add_option("--secret", exp_o->secret, "secret to encrypt YUB configuration");
  exp.action = Action(exp_o, RunConfigExport);

  auto& val = g->Add(cli::NewCommand("validate", "Validate YUB configuration parameters"));
  val.action = RunConfigValidate;
  return g;
}

std::unique_ptr<cli::Command> NewShowCommand() {
  auto c = cli::NewCommand("show", "Show all configurations in YUB");
  auto options = std::make_shared<ShowConfigOptions>();
  c->app->add_flag("--with-secret", options->with_secret, "show password with configuration");
  c->action = Action(options, RunShowConfig);
  return c;
}

}  // namespace yub::admin::cmd
