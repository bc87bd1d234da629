/*
 * Reads media records, feeds a local image into a new media, and cancels the tasks of a media.
 * GetMedia supplies the record; its file and task lists, reached through accessors that hide
 * absent records, become the operations that UploadMediaFile runs together. CancelTasks reads the
 * record itself, so it works on the tasks listed at that moment.
 */
#include "addon-tool/plr/media/media.h"

#include <memory>

#include "addon-tool/platform/file_stream.h"
#include "addon-tool/progress/progress.h"

namespace yub::addon::plr::media {

void MediaFiles::Describe(utils::RecordBuilder<MediaFiles>& r) { r.Field("File", &MediaFiles::File, R"(json:"file")"); }

void MediaTasks::Describe(utils::RecordBuilder<MediaTasks>& r) { r.Field("Task", &MediaTasks::Task, R"(json:"task")"); }

void Media::Describe(utils::RecordBuilder<Media>& r) {
  r.Field("Name", &Media::Name, R"(json:"name")");
  r.Field("Id", &Media::Id, R"(json:"id,omitempty")");
  r.Field("Size", &Media::Size, R"(json:"size")");
  r.Field("ImageType", &Media::ImageType, R"(json:"imageType")");
  r.Field("Files", &Media::Files, R"(json:"files,omitempty")");
  r.Field("Tasks", &Media::Tasks, R"(json:"tasks,omitempty")");
}

// Returns a reference, so the empty case needs a static vector that outlives the call. Otherwise
// the reference points into this Media and is valid only as long as its Files record.
const std::vector<FileType>& Media::FileList() const {
  static const std::vector<FileType> none;
  return Files ? Files->File : none;
}

const std::vector<task::Task>& Media::TaskList() const {
  static const std::vector<task::Task> none;
  return Tasks ? Tasks->Task : none;
}

// Accepts a URN or a bare uuid: a uuid is 32 digits and 4 hyphens, the 36 characters that are kept
// for the path.
errors::Result<Media> GetMedia(Client& client, std::string_view id, std::string_view org_id) {
  Media out;
  auto ok = client.GetEntity(GetRequestParams{.OrganizationId = std::string(org_id),
                                              .Url = "/api/media/" + PathSegment(ExtractUUIDFromFqn(id)),
                                              .Accept = client.HeaderJSONPlusAccept(),
                                              .ExpectedStatusCodes = {200}},
                             &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

errors::Status UploadMediaFile(Client& client, const Media& media, platform::SequentialFile& file, int64_t size,
                               std::string_view org_id) {
  // One local file can feed one transfer only.
  if (media.FileList().size() > 1) {
    return std::unexpected(
        errors::Newf("media {} lists {} files, one is expected", media.Name, media.FileList().size()));
  }
  // Transfer and tasks are queued first and run together, since the import task ends only after
  // the file has arrived; waiting for the tasks before sending would stall.
  auto p = progress::NewProgress();
  // Runs at most once after the check above. With no file listed nothing is sent, and the tasks
  // alone decide the result.
  for (const FileType& f : media.FileList()) {
    std::string url = f.Link.empty() ? "" : f.Link.front().Ref.Href;
    p.Track(task::NewTransferOperation(client, "Uploading file", std::make_shared<platform::FileStream>(file), size,
                                       f.Name, std::move(url), std::string(org_id)));
  }
  for (const task::Task& t : media.TaskList()) {
    // An operation that cannot be made ends the upload here, before Run is reached.
    auto op = task::NewProgressOperation(client, t.Id, std::string(org_id), task::AwaitOptions{.Message = "Importing file"});
    if (!op) return std::unexpected(op.error());
    p.Track(*op);
  }
  auto [results, ok] = p.Run();
  if (ok) return {};
  for (const auto& r : results) {
    if (r.Error) return std::unexpected(r.Error);
  }
  return {};
}

errors::Status CancelTasks(Client& client, std::string_view id, std::string_view org_id) {
  auto m = GetMedia(client, id, org_id);
  if (!m) return std::unexpected(m.error());
  return task::CancelRunningTasks(client, m->TaskList(), errors::New("error while canceling running media tasks"));
}

}  // namespace yub::addon::plr::media
