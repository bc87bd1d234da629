// Quelm templates over Pellory's older interface: reading one, filling a new empty template with
// the content of an OVA package and waiting for Pellory's import, and cancelling a template's
// running tasks. Pellory's protocol: a new template lists the files it expects, at first only
// the OVF descriptor, each with a transfer link; once it has read the uploaded descriptor it
// lists the package's other files and runs an import task; when all files are there and the
// task has ended the template has status 8.
//
// Every step shows one bar per file or task on the progress display; the steps' requests are
// logged only when the display is off, the transfers never. A failed step leaves the template
// as Pellory holds it: the catalog upload decides what to do with it.
#pragma once

#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/ova/ova.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/quelm/sections.h"

namespace yub::addon::plr::quelm {

// The status of a template whose import has completed.
inline constexpr int64_t kTemplateReady = 8;

// GET /api/QuelmTemplate/quelmTemplate-<last 36 characters of the id>, no organization scope.
errors::Result<VirtualApplicationTemplate> GetTemplate(Client& client, std::string_view id);

// The descriptor step, the other-files step, then WaitForTemplateFileUploadTasks; the first
// failure ends it. The descriptor step waits at most 300 s (a read every 3 s) for Pellory to list
// more than the descriptor ("timed out while waiting for Quelm Template deployment").
errors::Status UploadTemplateFile(Client& client, std::string_view template_id, std::string_view org_id,
                                  ova::Appliance& appliance);

// Follows every listed task to its end (a poll every 5 s, at most 2 h), then requires status 8:
// "failed to upload OVA file(s)" when a task failed or could not be followed, "Quelm template is
// not in valid state. Expecting status to be 8 but was <n>" otherwise; a failed template read is
// returned as it is.
errors::Status WaitForTemplateFileUploadTasks(Client& client, std::string_view template_id,
                                              std::string_view org_id);

// The same wait, telling a read that failed (the template's or a task's, or a task still running
// after 2 h: the error) from an import that ended badly (a value holding why: a task failed, or
// the status is not 8) or well (a value holding no error).
errors::Result<errors::Error> CheckTemplateImport(Client& client, std::string_view template_id,
                                                  std::string_view org_id);

// Cancels the template's running tasks and waits for their end (see task::CancelRunningTasks);
// "error while canceling running Quelm template tasks" when a wait fails.
errors::Status CancelTemplateTasks(Client& client, std::string_view template_id);

}  // namespace yub::addon::plr::quelm
