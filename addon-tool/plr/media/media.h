// Pellory media (disc images held in catalogs) over the older interface: read one, upload a
// local image into a media that a catalog upload has just made, and cancel a media's running
// tasks. Pellory's protocol: a new media lists the file it expects, with a transfer link, and an
// import task that ends once the file has arrived. Free functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/plr/transfer.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::media {

struct MediaFiles {
  std::vector<FileType> File;
  static void Describe(utils::RecordBuilder<MediaFiles>& r);
};

struct MediaTasks {
  std::vector<task::Task> Task;
  static void Describe(utils::RecordBuilder<MediaTasks>& r);
};

// An absent "files" or "tasks" record counts as an empty list.
struct Media {
  std::string Name;
  std::string Id;  // a URN; left out when empty
  int64_t Size = 0;
  std::string ImageType;
  std::optional<MediaFiles> Files;
  std::optional<MediaTasks> Tasks;

  const std::vector<FileType>& FileList() const;
  const std::vector<task::Task>& TaskList() const;
  static void Describe(utils::RecordBuilder<Media>& r);
};

// GET /api/media/<last 36 characters of the id> in the organization's scope.
errors::Result<Media> GetMedia(Client& client, std::string_view id, std::string_view org_id);

// Sends the open local file (size bytes) to the media's file record and follows the media's
// tasks ("Importing file": a poll every 5 s, at most 2 h), all at once behind bars; the first
// failure to arrive is the error. A media listing more than one file is refused before any
// transfer ("media %s lists %d files, one is expected"). The caller keeps the file.
errors::Status UploadMediaFile(Client& client, const Media& media, platform::SequentialFile& file, int64_t size,
                               std::string_view org_id);

// Cancels the media's running tasks and waits for their end (see task::CancelRunningTasks);
// "error while canceling running media tasks" when a wait fails.
errors::Status CancelTasks(Client& client, std::string_view id, std::string_view org_id);

}  // namespace yub::addon::plr::media
