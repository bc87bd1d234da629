// A plain command-line flag set in the manner of the usual one-dash parsers: "-name value",
// "-name=value", two dashes alike; a boolean flag takes no separate value ("-b", "-b=false").
// Parsing stops at the first argument that is not a flag, or after "--"; the rest is left to
// the caller. "-h" and "-help" ask for the usage unless defined.
//
// Flags are added once at start-up, then Parse runs once; one thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "operator/base/errors.h"

namespace yub::op::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The flag's value lives in *target, which starts with its default.
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  // A flag whose text is checked by `set` (an error: a bad value).
  void Func(const std::string& name, const std::string& type, const std::string& default_text,
            const std::string& usage, std::function<Status(const std::string&)> set);

  enum class Outcome { kParsed, kHelp, kBad };
  // kHelp: the usage was asked for; kBad: `error` says why (an undefined flag, a missing or bad
  // value). The arguments after the flags land in Args().
  Outcome Parse(const std::vector<std::string>& args, std::string* error);
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and a paragraph per flag, in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string type, default_text, usage;
    bool is_bool = false;
    std::function<Status(const std::string&)> set;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace yub::op::base
