/*
 * Runs keeper methods picked by name and turns each reply into protobuf debug text. A table built
 * on first use maps a name to an operation that can be run on the server it is handed. A leaf
 * command looks its method up when it runs, not when the command tree is built, so an unknown name
 * shows only then. Flag values live in maps local to two functions and keyed by flag name, so
 * commands declaring the same name and kind share one variable.
 */
#include "admin-tool/cli/cmd/pending.h"

#include <google/protobuf/empty.pb.h>

#include <iostream>
#include <map>

#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/server.h"

namespace yub::admin::cmd {
namespace {

using Stub = messages::Keeper::Stub;

// Req and Rep are deduced from the stub method's signature, so a table entry needs nothing but the
// method pointer.
template <class Req, class Rep>
Operation Calls(grpc::Status (Stub::*m)(grpc::ClientContext*, const Req&, Rep*)) {
  return [m](model::Server& s) -> std::expected<std::string, model::Error> {
    auto rep = model::Call(s, m, Req());
    if (!rep) return std::unexpected(rep.error());
    return rep->DebugString();
  };
}

const std::map<std::string, Operation>& Methods() {
  static const std::map<std::string, Operation> m{
      {"RestartAPI", Calls(&Stub::RestartAPI)},
      {"StartAPI", Calls(&Stub::StartAPI)},
      {"StopAPI", Calls(&Stub::StopAPI)},
      {"StatusAPI", Calls(&Stub::StatusAPI)},
      {"GenerateCert", Calls(&Stub::GenerateCert)},
      {"ImportCert", Calls(&Stub::ImportCert)},
      {"DisplayCert", Calls(&Stub::DisplayCert)},
      {"SetEndpointConfig", Calls(&Stub::SetEndpointConfig)},
      {"GetEndpointConfig", Calls(&Stub::GetEndpointConfig)},
      {"Validate", Calls(&Stub::Validate)},
      {"SetSystemEndpoint", Calls(&Stub::SetSystemEndpoint)},
      {"Export", Calls(&Stub::Export)},
      {"Import", Calls(&Stub::Import)},
      {"Show", Calls(&Stub::Show)},
      {"Support", Calls(&Stub::Support)},
      {"GetYUBInfo", Calls(&Stub::GetYUBInfo)},
  };
  return m;
}

// std::map leaves its elements in place when others are inserted. That matters because CLI11 keeps
// a reference to the returned string while later flags add more names.
std::string& TextVar(const std::string& name) {
  static std::map<std::string, std::string> vars;
  return vars[name];
}

// A name seen for the first time starts as false.
bool& SwitchVar(const std::string& name) {
  static std::map<std::string, bool> vars;
  return vars[name];
}

}  // namespace

Operation CallMethod(const std::string& method) {
  auto it = Methods().find(method);
  if (it != Methods().end()) return it->second;
  // An unknown name still yields a callable operation, which fails without touching the server.
  return [method](model::Server&) -> std::expected<std::string, model::Error> {
    return std::unexpected(model::Plain("not implemented"));
  };
}

std::unique_ptr<cli::Command> PendingLeaf(std::string use, std::string short_text, std::string phrase,
                                          std::string method, ArgCheck check) {
  auto c = cli::NewCommand(std::move(use), std::move(short_text));
  c->action = [phrase, method, check](const cli::Invocation& inv) {
    Background bg(inv, phrase, check ? std::vector<ArgCheck>{check} : std::vector<ArgCheck>{});
    std::cout << bg.MustCallRPC(CallMethod(method));
  };
  return c;
}

void TextFlag(cli::Command& c, const std::string& name, const std::string& help, const std::string& def) {
  // Writes the shared variable, so if a name is declared twice the last default holds.
  TextVar(name) = def;
  c.app->add_option("--" + name, TextVar(name), help);
}

void SwitchFlag(cli::Command& c, const std::string& name, const std::string& help) {
  c.app->add_flag("--" + name, SwitchVar(name), help);
}

}  // namespace yub::admin::cmd
