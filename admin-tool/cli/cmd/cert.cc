// cert: import, generate and show the middleware's TLS keystore.
#include <unistd.h>

#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/cert.h"

namespace yub::admin::cmd {
namespace {

// The path and secret are required and are prompted for when empty; the alias is passed on as
// given, even when empty.
struct CertImportOptions {
  std::string path, secret, alias;
  bool force = false;
};
struct CertGenerateOptions {
  std::string common_name, password;
};
struct CertShowOptions {
  bool with_secret = false;
};

// Everything that can fail locally comes before the keeper is contacted: the path, then the
// password, then opening the file. A refused password therefore ends with status 2 even if the
// path does not exist, and a file that cannot be opened ends with status 3.
int RunCertImport(const CertImportOptions& options, const cli::Invocation& inv) {
  CertImportOptions o = options;
  auto bg = Background::New(inv, "import certificate");
  if (!bg) return bg.error().status;
  bg->SetValues({{&o.path, "Path        ", ""}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  if (auto ok = bg->MustGetPassword(&o.secret, o.force); !ok) return ok.error().status;
  auto fd = bg->MustOpenFile(o.path);
  if (!fd) return fd.error().status;
  auto cert = model::NewCert({model::WithImportMode(*fd, o.path, o.alias, o.secret)});
  // The status is held in a variable, not returned at once, so that the descriptor is closed after
  // success and failure alike. It has to stay open until this call is done, because the
  // certificate was built on it.
  int status = CallAndPrint(*bg, [&](model::Server& s) { return model::Import(cert, s); });
  ::close(*fd);
  return status;
}

int RunCertGenerate(const CertGenerateOptions& options, const cli::Invocation& inv) {
  CertGenerateOptions o = options;
  auto bg = Background::New(inv, "generate certificate");
  if (!bg) return bg.error().status;
  bg->SetValues({{&o.common_name, "Common Name ", ""}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  // The password goes on exactly as the flag gave it. It is neither prompted for nor checked
  // against the policy, so leaving out --secret passes an empty string; only the common name is
  // required.
  auto cert = model::NewCert({model::WithGenMode(o.common_name, o.password)});
  return CallAndPrint(*bg, [&](model::Server& s) { return model::Generate(cert, s); });
}

// Nothing is collected here, so the options can be used by reference without the copy that the
// other two commands make.
int RunCertShow(const CertShowOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "show certificate information");
  if (!bg) return bg.error().status;
  auto cert = model::NewCert({model::WithShowMode(o.with_secret)});
  return CallAndPrint(*bg, [&](model::Server& s) { return model::Show(cert, s); });
}

}  // namespace

std::unique_ptr<cli::Command> NewCertCommand() {
  auto g = cli::NewCommand("cert <subcommand>", "Import / gen / show YUB service SSL certificate");

  auto& imp = g->Add(
      cli::NewCommand("import", "Import an existing PKCS #12 SSL certificate for YUB service from a local path"));
  // Shared between the parser, which fills the fields by reference, and the action, which keeps
  // the object alive until the command runs.
  auto imp_o = std::make_shared<CertImportOptions>();
  imp.app->add_option("--path", imp_o->path, "path of SSL certificate file");
  imp.app->add_option("--secret", imp_o->secret, "password of SSL certificate file");
  imp.app->add_option("--alias", imp_o->alias, "alias of the SSL certificate");
  // Force affects only the policy check in MustGetPassword; an empty secret is still prompted for,
  // and a blank answer still ends the command.
  imp.app->add_flag("--force", imp_o->force, "ignore password complexity validation for SSL certificate file");
  imp.action = Action(imp_o, RunCertImport);

  auto& gen = g->Add(cli::NewCommand("gen", "Generate a self-signed SSL certificate for YUB service"));
  auto gen_o = std::make_shared<CertGenerateOptions>();
  gen.app->add_option("--cn", gen_o->common_name, "common name of the certificate(IP or FQDN)");
  gen.app->add_option("--secret", gen_o->password, "password of the certificate");
  gen.action = Action(gen_o, RunCertGenerate);

  auto& show = g->Add(cli::NewCommand("show", "Show current SSL certificate information"));
  auto show_o = std::make_shared<CertShowOptions>();
  show.app->add_flag("--with-secret", show_o->with_secret, "show password with certificate information");
  show.action = Action(show_o, RunCertShow);
  return g;
}

}  // namespace yub::admin::cmd
