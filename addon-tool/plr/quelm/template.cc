/*
 * Fills an empty Quelm template from an OVA package by sending the descriptor, then the other
 * listed files, then waiting for the import. The order matters: the template is read anew at the
 * start of all three, because the later ones work from files and tasks that appear once Pellory
 * has read the descriptor. Both upload steps check links and open package entries first and run
 * the transfers afterwards, while OpenEntries holds the entries until the step returns. WaitImport
 * keeps failed reads apart from a bad import, and the two public waits differ only in how they
 * pass that on.
 */
#include "addon-tool/plr/quelm/template.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "addon-tool/platform/file_stream.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/retry/retry.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr::quelm {
namespace {

using namespace std::chrono_literals;

// Accepts a bare id as well as the "urn:nebrix:quelmtemplate:" form; both lead to the same path.
std::string TemplatePath(std::string_view id) {
  return "/api/QuelmTemplate/quelmTemplate-" + PathSegment(ExtractUUIDFromFqn(id));
}

// The entries opened for one step, by template file name; closed when the step ends.
class OpenEntries {
 public:
  // Runs on early returns too, so entries opened before a later file fails are closed as well. The
  // transfers read from these entries, so the object has to outlive the display's Run.
  ~OpenEntries() {
    for (auto& [name, e] : entries_) (void)e.entry->Close();
  }
  // Tells the upload loops that a name is already taken, so a file listed twice is sent once. The
  // match is exact, unlike the search in the package, which ignores case.
  bool Has(const std::string& name) const { return entries_.contains(name); }
  // Keeps the entry and answers its stream.
  std::shared_ptr<std::istream> Add(const std::string& name, std::unique_ptr<ova::ApplianceEntry> entry) {
    // The stream is built while `entry` still owns the object; after the move below the pointer is
    // null.
    auto stream = std::make_shared<platform::FileStream>(*entry);
    // An entry already held under this name would be replaced without a Close here, so callers ask
    // Has first.
    entries_[name] = {std::move(entry), stream};
    return stream;
  }

 private:
  struct Open {
    std::unique_ptr<ova::ApplianceEntry> entry;
    std::shared_ptr<platform::FileStream> stream;
  };
  std::map<std::string, Open> entries_;
};

// Only the first link counts. A file without links gives an empty string, which goes through the
// same origin check as a real link.
std::string FirstLink(const FileType& f) { return f.Link.empty() ? "" : f.Link.front().Ref.Href; }

// Adds the transfer of the entry to the display.
errors::Status TrackTransfer(progress::Progress& p, Client& client, OpenEntries& open, const FileType& f,
                             std::unique_ptr<ova::ApplianceEntry> entry, std::string_view org_id,
                             std::string message) {
  // The size has to be taken before Add, which takes the entry away. If it can't be read, nothing
  // has been tracked for this file.
  auto size = entry->Size();
  if (!size) return std::unexpected(errors::Wrap(size.error()));
  auto stream = open.Add(f.Name, std::move(entry));
  p.Track(task::NewTransferOperation(client, std::move(message), stream, static_cast<int64_t>(*size), f.Name,
                                     FirstLink(f), std::string(org_id)));
  return {};
}

// Waits for Pellory to read the uploaded descriptor: more than one file listed, or status 8.
class deployTemplateOvfOperation final : public progress::Operation {
 public:
  deployTemplateOvfOperation(ClientPtr client, std::string id)
      : client_(std::move(client)),
        id_(std::move(id)),
        tracker_(std::make_shared<progress::Tracker>("Importing OVF file", 0)) {}

  std::shared_ptr<progress::Tracker> GetTracker() override { return tracker_; }

  errors::Result<std::any> Run() override {
    // The callback answers through `done` and `failed`, not through its status: an ok status
    // merely ends the retries. If both are still empty afterwards, the time ran out.
    std::optional<VirtualApplicationTemplate> done;
    errors::Error failed;
    // The one status that asks for another round.
    const errors::Error again = errors::New("template not read yet");
    (void)retry::New()
        .WithDelay(3s)
        .WithTotal(24h)
        .WithLimit(300s)
        .WithClock(client_->RetryClock())
        .StartWithError([&]() -> errors::Status {
          auto t = GetTemplate(*client_, id_);
          if (!t) {
            // A failed read ends the wait at once instead of being retried.
            failed = t.error();
            return {};
          }
          // The status test covers a package that holds nothing but its descriptor: its list stays
          // at one file, so the count alone would never end the wait.
          if (t->Files.File.size() > 1 || t->Status == kTemplateReady) {
            done = std::move(*t);
            return {};
          }
          return std::unexpected(again);
        });
    if (failed) return std::unexpected(failed);
    if (!done) return std::unexpected(errors::New("timed out while waiting for Quelm Template deployment"));
    return std::any(std::move(*done));
  }

 private:
  ClientPtr client_;
  std::string id_;
  std::shared_ptr<progress::Tracker> tracker_;
};

// Sends the descriptor and waits for it to be read within a single display run, so that a failure
// of either ends up in the same results.
errors::Status uploadTemplateOvfFile(Client& client, std::string_view id, std::string_view org_id,
                                     ova::Appliance& appliance) {
  auto p = progress::NewProgress();
  auto t = GetTemplate(client, id);
  if (!t) return std::unexpected(t.error());
  OpenEntries open;
  for (const FileType& f : t->Files.File) {
    // Files other than the descriptor are left to uploadTemplateOtherFile.
    if (open.Has(f.Name) || !ova::IsDescriptorName(f.Name)) continue;
    // A link off the session's origin is refused before the display starts: the wait for Pellory
    // to read a descriptor that never goes would only run out its 300 s.
    if (auto s = client.CheckOrigin(client.Url(FirstLink(f))); !s) {
      return std::unexpected(errors::Wrap(s.error(), "failed to upload OVF file. Error"));
    }
    // The package is searched for a descriptor of whatever name, not for f.Name: Pellory may list
    // "descriptor.ovf" where the package holds "folder/APP.OVF".
    auto entry = appliance.FindEntry(ova::IsDescriptorName, "descriptor (*.ovf)");
    if (!entry) return std::unexpected(entry.error());
    if (auto s = TrackTransfer(p, client, open, f, std::move(*entry), org_id, "Uploading OVF file"); !s) return s;
  }
  // The operation shares ownership of the client, so `client` must already be held by a shared
  // pointer, as `step` in UploadTemplateFile is.
  p.Track(std::make_shared<deployTemplateOvfOperation>(client.shared_from_this(), std::string(id)));
  auto [results, ok] = p.Run();
  if (ok) return {};
  // The first failure to arrive names the cause, even when a success arrived before it.
  for (const auto& r : results) {
    if (r.Error) return std::unexpected(errors::Wrap(r.Error, "failed to upload OVF file. Error"));
  }
  // Reached when the run is not ok but no result carries an error.
  return std::unexpected(errors::New("failed to upload OVF file"));
}

errors::Status uploadTemplateOtherFile(Client& client, std::string_view id, std::string_view org_id,
                                       ova::Appliance& appliance) {
  auto p = progress::NewProgress();
  auto t = GetTemplate(client, id);
  if (!t) return std::unexpected(t.error());
  // With no task listed the step succeeds without sending anything, and the status check in
  // WaitImport decides the outcome.
  if (t->Tasks.Task.empty()) return {};
  OpenEntries open;
  for (const FileType& f : t->Files.File) {
    if (open.Has(f.Name) || ova::IsDescriptorName(f.Name)) continue;
    // Links and entries are checked for the whole list before Run, so a package that lacks
    // disk2.vmdk fails here before disk1.vmdk is sent.
    if (auto s = client.CheckOrigin(client.Url(FirstLink(f))); !s) {
      return std::unexpected(errors::Wrap(s.error(), "failed to upload OVA file(s)"));
    }
    // Case is ignored, so a listed "disk1.vmdk" finds "DISK1.vmdk" in the package. The second
    // argument is the wording used in the error when nothing matches.
    auto entry = appliance.FindEntry([&](std::string_view name) { return utils::EqualFold(name, f.Name); },
                                     fmt::format("file named '{}'", f.Name));
    if (!entry) return std::unexpected(entry.error());
    if (auto s = TrackTransfer(p, client, open, f, std::move(*entry), org_id, "Uploading OVA content"); !s) return s;
  }
  auto [results, ok] = p.Run();
  if (ok) return {};
  // The first failure to arrive is the cause the message is followed by.
  for (const auto& r : results) {
    if (r.Error) return std::unexpected(errors::Wrap(r.Error, "failed to upload OVA file(s)"));
  }
  return std::unexpected(errors::New("failed to upload OVA file(s)"));
}

// How a wait for the template's import ended.
struct ImportEnd {
  errors::Error read;          // a read failed (template or task) or a task wait ran out
  bool read_in_tasks = false;  // that failure came from following the tasks
  errors::Error bad;           // the import ended badly
};

// Sets at most one of `read` and `bad`; with both empty the import ended well.
ImportEnd WaitImport(Client& client, std::string_view id, std::string_view org_id) {
  auto p = progress::NewProgress();
  auto t = GetTemplate(client, id);
  if (!t) return {.read = t.error()};
  if (!t->Tasks.Task.empty()) {
    for (const task::Task& tk : t->Tasks.Task) {
      // Failed ends come back as values, so that they are told apart from failed reads.
      auto op = task::NewProgressOperation(client, tk.Id, std::string(org_id),
                                           task::AwaitOptions{.Limit = 2h,
                                                              .Delay = 5s,
                                                              .Message = "Importing OVA content",
                                                              .IgnoreFailedState = true});
      if (!op) return {.read = op.error(), .read_in_tasks = true};
      p.Track(*op);
    }
    auto [results, ok] = p.Run();
    std::optional<task::Task> failed_task;
    for (const auto& r : results) {
      // An error returned here outranks a failed task, even one found earlier in the loop, because
      // without all the ends the import can't be judged.
      if (r.Error) return {.read = r.Error, .read_in_tasks = true};
      // The cast relies on the progress operation's value being a task::Task; another type would
      // throw. Only the first failed task is kept for the message.
      if (auto tk = std::any_cast<task::Task>(r.Value); tk.HasFailed() && !failed_task) failed_task = std::move(tk);
    }
    if (failed_task) {
      const std::string why = failed_task->Error.Message.empty() ? "no message" : failed_task->Error.Message;
      return {.bad = errors::Newf("failed to upload OVA file(s): task {} ended {}: {}", failed_task->Id,
                                  failed_task->Status, why)};
    }
    // The copy read before the wait still holds the old status, so the check below needs a new
    // one.
    t = GetTemplate(client, id);
    if (!t) return {.read = t.error()};
  }
  if (t->Status != kTemplateReady) {
    return {.bad = errors::Newf("Quelm template is not in valid state. Expecting status to be {} but was {}",
                                kTemplateReady, t->Status)};
  }
  return {};
}

}  // namespace

errors::Result<VirtualApplicationTemplate> GetTemplate(Client& client, std::string_view id) {
  VirtualApplicationTemplate out;
  auto ok = client.GetEntity(
      GetRequestParams{.Url = TemplatePath(id), .Accept = client.HeaderJSONPlusAccept(), .ExpectedStatusCodes = {200}},
      &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

errors::Status UploadTemplateFile(Client& client, std::string_view template_id, std::string_view org_id,
                                  ova::Appliance& appliance) {
  // All three steps borrow this client, so the pointer is held until the last has returned.
  ClientPtr step = client.WithLogging(progress::Silent());
  if (auto s = uploadTemplateOvfFile(*step, template_id, org_id, appliance); !s) return s;
  // Must follow the descriptor step, which returns success only once Pellory lists further files
  // or reports the template ready.
  if (auto s = uploadTemplateOtherFile(*step, template_id, org_id, appliance); !s) return s;
  return WaitForTemplateFileUploadTasks(*step, template_id, org_id);
}

errors::Status WaitForTemplateFileUploadTasks(Client& client, std::string_view template_id,
                                              std::string_view org_id) {
  // The temporary client pointer lives until the end of this statement, which covers the whole
  // wait.
  ImportEnd end = WaitImport(*client.WithLogging(progress::Silent()), template_id, org_id);
  if (end.read) {
    // Only errors from following tasks get the upload prefix; `bad` already has its full text.
    if (end.read_in_tasks) return std::unexpected(errors::Wrap(end.read, "failed to upload OVA file(s)"));
    return std::unexpected(end.read);
  }
  if (end.bad) return std::unexpected(end.bad);
  return {};
}

errors::Result<errors::Error> CheckTemplateImport(Client& client, std::string_view template_id,
                                                  std::string_view org_id) {
  ImportEnd end = WaitImport(*client.WithLogging(progress::Silent()), template_id, org_id);
  if (end.read) return std::unexpected(end.read);
  // Value and error have the same type here, so only std::unexpected marks a failed read. Callers
  // test twice: first the result, then the error inside it.
  return end.bad;
}

errors::Status CancelTemplateTasks(Client& client, std::string_view template_id) {
  auto t = GetTemplate(client, template_id);
  if (!t) return std::unexpected(t.error());
  // The complete task list is handed over, finished tasks included; picking the running ones is
  // left to CancelRunningTasks.
  return task::CancelRunningTasks(client, t->Tasks.Task,
                                  errors::New("error while canceling running Quelm template tasks"));
}

}  // namespace yub::addon::plr::quelm
