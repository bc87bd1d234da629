// The creation of an object whose answer was lost or refused in passing. A creating request that
// failed after it went out (a dropped connection, a time limit, a 429 or 5xx of a busy node or a
// proxy) may have made its object on Pellory all the same; asking again would make a second one.
// Every element kind makes its objects through CreateOrFindMade, so that such an object is looked
// up and taken as the request's own, and then recorded by the kind as any object it made. One thread, as the element context.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/readable.h"

namespace yub::addon::elements::element {

// Runs create(object), a request that makes the object on Pellory and fills it in from the
// answer. When the request failed so that it may have taken effect, find() looks the object up
// (by its name or identifier): found, it takes the object's place and the creation counts as done. Otherwise,
// and for any other failure, the request's error. create is run once, never again.
//   Create: errors::Status(T&); Find: errors::Result<std::optional<T>>().
template <class T, class Create, class Find>
errors::Status CreateOrFindMade(const logging::Logger& log, std::string_view what, T& object, Create&& create,
                                Find&& find) {
  errors::Status made = create(object);
  if (made || !plr::MayHaveTakenEffect(made.error())) return made;
  errors::Result<std::optional<T>> found = find();
  if (!found) {
    log.WithFields({{"error", found.error().Plain()}}).Debugf("The {} whose creation may have taken effect cannot be looked up", what);
    return made;
  }
  if (!*found) return made;
  log.Debugf("The {} was made though its creation failed", what);
  object = std::move(**found);
  return {};
}

}  // namespace yub::addon::elements::element
