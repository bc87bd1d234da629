/*
 * Turns the outcome of a command's work, returned or thrown, into one Status. RunWithClient makes
 * the client and passes the work to RunReported, which catches exceptions, so the session close
 * after it is reached even when the work throws.
 */
#include "addon-tool/cmd/plr_run.h"

namespace yub::addon::cmd {

errors::Status RunReported(analytics::Collector& usage, std::string_view report, const plr::ClientPtr& client,
                           const std::function<errors::Status()>& work) {
  return RunReported(usage, report, nullptr, client, work);
}

errors::Status RunReported(analytics::Collector& usage, std::string_view report, const analytics::TargetInfo* target,
                           const plr::ClientPtr& client, const std::function<errors::Status()>& work) {
  analytics::Completion done;
  // With an empty name done stays unset and is skipped below, but exceptions from work are still
  // caught.
  if (!report.empty()) done = usage.Report(report, target, client);
  errors::Status result;
  try {
    result = work();
  } catch (...) {
    result = std::unexpected(errors::Wrap(std::current_exception()));
  }
  if (done) done(result ? errors::Error() : result.error());
  return result;
}

errors::Status RunWithClient(Factory& f, const PlrClientOptions& plr, std::string_view operation,
                             std::string_view report,
                             const std::function<errors::Status(const plr::ClientPtr&)>& work) {
  auto client = plr.CreatePlrClient(f, operation);
  if (!client) return std::unexpected(client.error());
  // A client that could not be made returns above, so no report is started for it.
  errors::Status result = RunReported(*f.Usage, report, *client, [&] { return work(*client); });
  (void)(*client)->CloseMySession();
  return result;
}

}  // namespace yub::addon::cmd
