// cert: import, generate and show the middleware's TLS keystore.
#include <unistd.h>

#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/cert.h"

namespace yub::admin::cmd {
namespace {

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

}  // namespace

std::unique_ptr<cli::Command> NewCertCommand() {
  auto g = cli::NewCommand("cert <subcommand>", "Import / gen / show YUB service SSL certificate");

  auto& imp = g->Add(
      cli::NewCommand("import", "Import an existing PKCS #12 SSL certificate for YUB service from a local path"));
  auto imp_o = std::make_shared<CertImportOptions>();
  imp.app->add_option("--path", imp_o->path, "path of SSL certificate file");
  imp.app->add_option("--secret", imp_o->secret, "password of SSL certificate file");
  imp.app->add_option("--alias", imp_o->alias, "alias of the SSL certificate");
  imp.app->add_flag("--force", imp_o->force, "ignore password complexity validation for SSL certificate file");
  imp.action = [imp_o](const cli::Invocation& inv) {
    CertImportOptions o = *imp_o;
    Background bg(inv, "import certificate");
    bg.SetValues({{&o.path, "Path        ", ""}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    bg.MustGetPassword(&o.secret, o.force);
    int fd = bg.MustOpenFile(o.path);
    auto cert = model::NewCert({model::WithImportMode(fd, o.path, o.alias, o.secret)});
    std::string out = bg.MustCallRPC([&](model::Server& s) { return model::Import(cert, s); });
    std::cout << out;
    ::close(fd);
  };

  auto& gen = g->Add(cli::NewCommand("gen", "Generate a self-signed SSL certificate for YUB service"));
  auto gen_o = std::make_shared<CertGenerateOptions>();
  gen.app->add_option("--cn", gen_o->common_name, "common name of the certificate(IP or FQDN)");
  gen.app->add_option("--secret", gen_o->password, "password of the certificate");
  gen.action = [gen_o](const cli::Invocation& inv) {
    CertGenerateOptions o = *gen_o;
    Background bg(inv, "generate certificate");
    bg.SetValues({{&o.common_name, "Common Name ", ""}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    auto cert = model::NewCert({model::WithGenMode(o.common_name, o.password)});
    std::cout << bg.MustCallRPC([&](model::Server& s) { return model::Generate(cert, s); });
  };

  auto& show = g->Add(cli::NewCommand("show", "Show current SSL certificate information"));
  auto show_o = std::make_shared<CertShowOptions>();
  show.app->add_flag("--with-secret", show_o->with_secret, "show password with certificate information");
  show.action = [show_o](const cli::Invocation& inv) {
    Background bg(inv, "show certificate information");
    auto cert = model::NewCert({model::WithShowMode(show_o->with_secret)});
    std::cout << bg.MustCallRPC([&](model::Server& s) { return model::Show(cert, s); });
  };
  return g;
}

}  // namespace yub::admin::cmd
