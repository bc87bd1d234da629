/*
 * Makes the keeper calls behind the service commands and words their results. StartupParameters
 * lists the parameters that a Service can carry, and Start sends them joined in one string. The
 * other operations send an empty request. A failed call comes back as an Error, except in the
 * progress check, which turns it into text.
 */
#include "admin-tool/cli/model/service.h"

#include <google/protobuf/empty.pb.h>

#include "admin-tool/cli/model/server.h"

namespace yub::admin::model {

std::vector<std::string> StartupParameters(bool debug, bool nossl) {
  std::vector<std::string> out;
  if (debug) {
    out.insert(out.end(), {"--logging.level.com.halvek.zomi=DEBUG", "--logging.level.org.apache.hc.client5.http=DEBUG",
                           "--logging.level.org.apache.hc.client5.http.wire=ERROR", "--wyx.api.log_message=true"});
  }
  if (nossl) out.insert(out.end(), {"--security.require-ssl=false", "--server.ssl.enabled=false"});
  return out;
}

std::expected<std::string, Error> Service::Start(Server& s) const {
  messages::DebugArgumentList req;
  std::string values;
  // The delimiter goes between parameters only: "a" and "b" give "a;b" with length 2. The length
  // counts parameters, not characters.
  for (size_t i = 0; i < parameters.size(); ++i) values += (i ? delimiter : "") + parameters[i];
  req.set_delimiter(delimiter);
  req.set_values(values);
  req.set_length(static_cast<int>(parameters.size()));
  auto rep = Call(s, &messages::Keeper::Stub::StartAPI, req);
  // Keeps the cause but replaces the kind that Call set with kStart.
  if (!rep) return std::unexpected(Error{Kind::kStart, rep.error().cause});
  return std::string("Call StartAPI RPC successfully\n");
}

std::expected<std::string, Error> CheckStartServiceProgress(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::StartAPIProgress, google::protobuf::Empty());
  // The error is dropped here, so an unreachable keeper and a stopped service print the same line.
  return std::string(rep ? kStartedText : "YUB service isn't running\n");
}

std::expected<std::string, Error> StopService(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::StopAPI, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  // Code 304 arrives in a successful reply, so it is worded as already down and not returned as an
  // error.
  if (rep->code() == 304) return std::string("YUB middleware is down, no needed to stop it again\n");
  return std::string("Stop YUB middleware successfully\n");
}

std::expected<std::string, Error> StatusService(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::StatusAPI, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return rep->message() + "\n";
}

}  // namespace yub::admin::model
