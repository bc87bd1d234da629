// The error value of the image pusher: a text, and the cause it was made from (kept so a caller
// can still reach the original failure after context was added on the way up).
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace yub::image_pusher::pkg::utils {

struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, const Error& c) : text(std::move(t)), cause(std::make_shared<const Error>(c)) {}
};

// Text of a system error in the words the rest of the tool uses ("open x: permission denied").
std::string SystemErrorText(const std::string& op, const std::string& path, int errnum);

}  // namespace yub::image_pusher::pkg::utils
