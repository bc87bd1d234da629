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
// keys, or printInstanceTable. Damaged records follow, each with what could be read of it and
// the reason ("damaged").
void printInstances(const OutputOptions& output, const std::vector<addon::instance::InstanceEntity>& records,
                    const std::vector<addon::instance::DamagedInstance>& damaged = {},
                    platform::Env& env = platform::Env::Default());
// Name, Ready (READY elements / elements), Status, Scope, Resources; one row per payload, then one
// per damaged record, whose status says so with the reason.
void printInstanceTable(const OutputOptions& output, const std::vector<addon::instance::Instance>& payloads,
                        const std::vector<addon::instance::DamagedInstance>& damaged = {},
                        platform::Env& env = platform::Env::Default());

errors::Result<CommandPtr> NewGetCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::get
