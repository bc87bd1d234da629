// Which of several records of one name stays when runs made one each at the same time: Pellory
// keeps no name unique. A run that made its record, and resolved it, asks Claim before it uses
// the record. One thread; the pauses go by the clock given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/retry/retry.h"

namespace yub::addon::entity {

// own is the identifier of the run's record; others() answers the identifiers of the other
// resolved records of the name. A run keeps its record when it sees no other one. One with a
// smaller identifier makes it yield at once; while it sees only larger ones it looks again, a
// second apart, up to `looks` times in all, for them to go (their runs yield to it), and yields
// if they stay. None: keep the record; else the identifier of the record to yield to (the
// smallest seen). Both runs of a pair decide alike, so one record stays.
errors::Result<std::optional<std::string>> Claim(retry::Clock& clock, const std::string& own,
                                                 const std::function<errors::Result<std::vector<std::string>>()>& others,
                                                 int looks = 10);

}  // namespace yub::addon::entity
