// cert: import, generate and show the middleware's TLS keystore.
#include <unistd.h>

#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/cert.h"

namespace yub::admin::cmd {
namespace {

std::string g_cert_path;
std::string g_cert_secret;
std::string g_cert_alias;
bool g_cert_force = false;
std::string g_cert_common_name;
std::string g_cert_default_password;
bool g_cert_with_secret = false;

}  // namespace

std::unique_ptr<cli::Command> NewCertCommand() {
  auto g = cli::NewCommand("cert <subcommand>", "Import / gen / show YUB service SSL certificate");

  auto& imp = g->Add(
      cli::NewCommand("import", "Import an existing PKCS #12 SSL certificate for YUB service from a local path"));
  imp.app->add_option("--path", g_cert_path, "path of SSL certificate file");
  imp.app->add_option("--secret", g_cert_secret, "password of SSL certificate file");
  imp.app->add_option("--alias", g_cert_alias, "alias of the SSL certificate");
  imp.app->add_flag("--force", g_cert_force, "ignore password complexity validation for SSL certificate file");
  imp.action = [](const cli::Invocation& inv) {
    Background bg(inv, "import certificate");
    bg.SetValues({{&g_cert_path, "Path        ", ""}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    bg.MustGetPassword(&g_cert_secret, g_cert_force);
    int fd = bg.MustOpenFile(g_cert_path);
    auto cert = model::NewCert({model::WithImportMode(fd, g_cert_path, g_cert_alias, g_cert_secret)});
    std::string out = bg.MustCallRPC([&](model::Server& s) { return model::Import(cert, s); });
    std::cout << out;
    ::close(fd);
  };

  auto& gen = g->Add(cli::NewCommand("gen", "Generate a self-signed SSL certificate for YUB service"));
  gen.app->add_option("--cn", g_cert_common_name, "common name of the certificate(IP or FQDN)");
  gen.app->add_option("--secret", g_cert_default_password, "password of the certificate");
  gen.action = [](const cli::Invocation& inv) {
    Background bg(inv, "generate certificate");
    bg.SetValues({{&g_cert_common_name, "Common Name ", ""}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    auto cert = model::NewCert({model::WithGenMode(g_cert_common_name, g_cert_default_password)});
    std::cout << bg.MustCallRPC([&](model::Server& s) { return model::Generate(cert, s); });
  };

  auto& show = g->Add(cli::NewCommand("show", "Show current SSL certificate information"));
  show.app->add_flag("--with-secret", g_cert_with_secret, "show password with certificate information");
  show.action = [](const cli::Invocation& inv) {
    Background bg(inv, "show certificate information");
    auto cert = model::NewCert({model::WithShowMode(g_cert_with_secret)});
    std::cout << bg.MustCallRPC([&](model::Server& s) { return model::Show(cert, s); });
  };
  return g;
}

}  // namespace yub::admin::cmd
