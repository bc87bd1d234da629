/*
 * Fetches a server's certificate chain and prints it as PEM, also writing it to a file when one is
 * named. The flags fill GetOptions, whose Run validates them, fetches the chain and only then
 * touches the file.
 */
#include "addon-tool/cmd/certificate/certificate.h"

#include <CLI/CLI.hpp>

#include "addon-tool/cmd/options.h"
#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/host_certificates.h"

namespace yub::addon::cmd::certificate {

void GetOptions::BindFlags(CLI::App& flags, Factory& f) {
  const ConfigStore& store = f.Config;
  Flag(flags, store, "--host", Host, "Pellory url");
  Flag(flags, store, "--port", Port, "Pellory port");
  Flag(flags, store, "-o,--output", Output, "File to store fetched certificates.");
}

errors::Status GetOptions::Validate() const {
  // Problems are collected, so a missing host and a bad port are reported together.
  Errors errs;
  if (Host.empty()) errs.Add("Flag host is required.");
  if (Port < 1 || Port > 65535) errs.Add("Flag port must be between 1 and 65535.");
  if (auto err = errs.ToError()) return std::unexpected(err);
  return {};
}

errors::Status GetOptions::Run(platform::Env& env) const {
  if (auto s = Validate(); !s) return s;
  // Verification is off so that the chain of a host that is not yet trusted can be fetched too.
  auto chain = crypto::GetHostCertificates(Host, Port, {.InsecureSkipVerify = true});
  if (!chain) return std::unexpected(chain.error());
  std::unique_ptr<platform::WritableFile> file;
  if (!Output.empty()) {
    // Empties or creates the file, since the appends below would otherwise follow old content. A
    // failed fetch has returned by now and leaves an existing file as it was.
    if (auto s = env.WriteFile(Output, "", 0644); !s) return std::unexpected(errors::Wrap(s.error()));
    auto f = env.OpenAppend(Output, 0644);
    if (!f) return std::unexpected(errors::Wrap(f.error()));
    file = std::move(*f);
  }
  for (const auto& cert : *chain) {
    auto pem = crypto::EncodeCertificate(cert);
    if (!pem) {
      if (file) (void)file->Close();
      return std::unexpected(pem.error());
    }
    (void)env.WriteConsole(platform::Console::kOut, *pem);
    if (file) {
      if (auto s = file->Append(*pem); !s) {
        (void)file->Close();
        return std::unexpected(errors::Wrap(s.error()));
      }
    }
  }
  if (file) {
    // A write error may show only at the close, so its result counts here.
    if (auto s = file->Close(); !s) return std::unexpected(errors::Wrap(s.error()));
  }
  return {};
}

errors::Result<CommandPtr> NewGetCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("certificates", "Fetch server certificates");
  c->aliases = {"certificate"};
  c->flags->alias("certificate");
  auto options = std::make_shared<GetOptions>();
  options->BindFlags(*c->flags, f);
  c->run = [options, &f](Command&, const std::vector<std::string>&) { return options->Run(f.Env); };
  return c;
}

}  // namespace yub::addon::cmd::certificate
