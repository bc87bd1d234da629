// The inputs of an add-on on the command line: one flag per declared input ("input-" and the
// input's name in lower case), read into typed values and checked against the input's rules.
// Every problem is collected, so that a command reports all of them at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/cmd/config_store.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/solution/manifest.h"

namespace CLI {
class App;
}

namespace yub::addon::cmd::instance {

class FlagDeclarer;

// The storage of one bound flag: a text, or a list of texts for list inputs.
struct FlagValue {
  bool IsList = false;
  std::string Text;
  std::vector<std::string> List;
};

// Input name to value. While flags are bound it holds the flag storages (a multiline input's file
// flag under the input's name followed by "-file"); after Parse, Values holds the typed values.
struct InputCollection {
  std::map<std::string, std::unique_ptr<FlagValue>> Flags;
  nlohmann::json Values = nlohmann::json::object();

  // Binds the flags of one input (the storage lives as long as the collection).
  void BindInputFlag(CLI::App& flags, const solution::Input& input,
                     const ConfigStore& store);
  // The same through a declarer shared by the flags of one list.
  void BindInputFlag(FlagDeclarer& declare, const solution::Input& input, const ConfigStore& store);

  // The typed values of the inputs that have one, and the messages of every failure.
  std::pair<nlohmann::json, Errors> Parse(const solution::InputList& inputs,
                                          platform::Env& env = platform::Env::Default()) const;
  // The checks on Values, input by input.
  Errors Validate(const solution::InputList& inputs) const;
  void ValidateInput(const solution::Input& input, Errors& errs) const;
};

struct InputOptions {
  InputCollection Inputs;

  // One flag per input of the folder's manifest whose delete field equals deleted, in manifest
  // order; fails only when the manifest cannot be read.
  errors::Status BindInputFlags(CLI::App& flags, bool deleted, solution::SolutionFolder& folder,
                                const ConfigStore& store);
  // The same over a given list (the local manifest's, or a custom operation's inputs).
  void BindInputList(CLI::App& flags, const solution::InputList& inputs,
                     const ConfigStore& store);
  void BindInvokeOperationInputFlags(const solution::InputList& inputs, CLI::App& flags,
                                     const ConfigStore& store) {
    BindInputList(flags, inputs, store);
  }
};

// "input-" and the input's name in lower case.
std::string InputFlagName(const solution::Input& input);

}  // namespace yub::addon::cmd::instance
