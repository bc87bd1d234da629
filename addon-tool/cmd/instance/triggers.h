// Trigger activities: the triggers of one event (of the add-on, or of one element) run as one
// step of the activity engine. Each trigger's action program gets the trigger document (the
// instance, the operation, the Pellory session with its live access token) on its standard
// input, and its output lines become log lines, instance properties, child task records under
// the step's task record and data of the step's transaction-log entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "addon-tool/action/program.h"
#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::instance {

class TriggersActivity final : public Activity {
 public:
  std::string Identifier;                  // its transaction-log id
  std::optional<solution::Element> Element;  // none for the add-on's own triggers
  std::string Event;
  errors::Error Error;                     // the operation's error, for on-error triggers
  std::vector<solution::Trigger> Triggers;  // of that event, in manifest order
  Context* Ctx = nullptr;
  // The artifact folder of an action; none: the element kinds' lookup of artifact folders.
  action::ArtifactDirFunc ArtifactDir;
  // Test seam of the programs' time limits: the length of one minute.
  std::optional<std::chrono::nanoseconds> Minute;

  std::string GetIdentifier() const override { return Identifier; }
  std::string GetOperation() const override;
  // Each trigger in order; the first failure ends it.
  errors::Status Run() override;

  // The document of the trigger, made anew for each so that it sees what earlier triggers wrote.
  errors::Result<nlohmann::json> buildTriggerData(const solution::Trigger& trigger) const;
  errors::Status executeTrigger(const solution::Trigger& trigger, const nlohmann::json& document);
};

using TriggersActivityPtr = std::shared_ptr<TriggersActivity>;

// The triggers of exactly that event; none when there is none. With an element, "/element/" and
// its name follow the identifier.
TriggersActivityPtr BuildTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                          std::string_view event, const solution::Element* element,
                                          std::string identifier, errors::Error error);
// The same under the prefix followed by "/prelude", "/prologue" or "/operation", without error.
TriggersActivityPtr BuildPreludeTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                                 std::string_view event,
                                                 const solution::Element* element,
                                                 const std::string& prefix);
TriggersActivityPtr BuildPrologueTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                                  std::string_view event,
                                                  const solution::Element* element,
                                                  const std::string& prefix);
TriggersActivityPtr BuildTriggerOperationsActivity(Context& ctx, const solution::TriggerList& triggers,
                                                   std::string_view event,
                                                   const solution::Element* element,
                                                   const std::string& prefix);
// The add-on's "OnError" triggers under the prefix followed by "/error", with the error.
TriggersActivityPtr BuildOnErrorTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                                 const std::string& prefix, errors::Error error);

}  // namespace yub::addon::cmd::instance
