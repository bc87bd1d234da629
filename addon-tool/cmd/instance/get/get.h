// get instances: the instances of the local add-on that Pellory holds, over every version of the
// add-on, as a table, JSON or YAML. It only reads; it never creates a record type.
#pragma once

#include <vector>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/instance.h"

namespace yub::addon::cmd::instance::get {

struct Options {
  PlrClientOptions Plr;
  OutputOptions Output;

  // The connection flags' messages, then an output format other than table, json or yaml.
  errors::Status Validate() const;
  errors::Status Run(Factory& f) const;
};

// The payloads as the output format asks: a JSON or YAML list without the instances' encryption
// keys, or printInstanceTable.
void printInstances(const OutputOptions& output, const std::vector<addon::instance::InstanceEntity>& records,
                    platform::Env& env = platform::Env::Default());
// Name, Ready (READY elements / elements), Status, Scope, Resources; one row per payload.
void printInstanceTable(const OutputOptions& output, const std::vector<addon::instance::Instance>& payloads,
                        platform::Env& env = platform::Env::Default());

errors::Result<CommandPtr> NewGetCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::get
