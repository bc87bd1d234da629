// Label and field selectors as list options write them ("a=b,c in (d,e),!f",
// "metadata.name=x"): parsed into requirements, matched against an object's labels.
// Selectors are plain values, safe to share once made.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "operator/base/errors.h"

namespace yub::op::kube {

struct Requirement {
  std::string key;
  std::string op;  // "=", "==", "!=", "in", "notin", "exists", "!"
  std::vector<std::string> values;
};

class Selector {
 public:
  // Every requirement must hold; an empty selector selects everything.
  static base::Result<Selector> ParseLabels(std::string_view text);
  // Only "=", "==" and "!=" requirements.
  static base::Result<Selector> ParseFields(std::string_view text);

  bool Empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& Requirements() const { return reqs_; }
  bool Matches(const std::map<std::string, std::string>& labels) const;

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace yub::op::kube
