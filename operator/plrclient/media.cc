// The older /api interface: media items (read, enable their download, download the file
// whole) and the generic query.
// Kept as the client's whole surface for this family: the operator itself calls none of
// these.
#include <cctype>

#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

// The id may be a whole URN or the bare UUID: both "urn:nebrix:media:m1" and "m1" end in
// /api/media/m1.
Result<Media> Session::GetMedia(const Context& ctx, const std::string& id) {
  return GetInto<Media>(*this, ctx, "GET", "/api/media/" + Seg(URNToUUID(id)));
}

// Answers the task as started, without waiting for it; DownloadMediaFile does the waiting.
Result<Task> Session::EnableMediaDownload(const Context& ctx, const std::string& id) {
  return GetInto<Task>(*this, ctx, "POST", "/api/media/" + Seg(URNToUUID(id)) + "/action/enableDownload");
}

namespace {

// The path of an absolute URI or an absolute path; the parse error otherwise.
Result<std::string> TransferPath(const std::string& url) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("parse \"{}\": {}", url, why));
  };
  if (url.empty()) return fail("empty url");
  for (unsigned char c : url) {
    // The bound 0x21 also refuses a space (0x20); bytes from 0x80 up pass.
    if (c < 0x21 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string rest;
  if (url.front() == '/') {
    rest = url;
  } else {
    // Not an absolute path, so a scheme must come first: a letter, then letters, digits, '+', '-'
    // or '.'. A relative "a/b" has no colon and is refused here.
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return fail("invalid URI for request");
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = url[i];
      bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
      if (!ok) return fail("invalid URI for request");
    }
    rest = url.substr(colon + 1);
    // Drops the authority: "//elsewhere:9/transfer/f?x=1" becomes "/transfer/f?x=1", and the query
    // goes next. A URI of a host alone gives an empty path, not an error.
    if (rest.starts_with("//")) {
      auto slash = rest.find_first_of("/?#", 2);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
  }
  auto q = rest.find_first_of("?#");
  if (q != std::string::npos) rest.resize(q);
  return rest;
}

}  // namespace

Result<std::string> Session::DownloadMediaFile(const Context& ctx, const std::string& id) {
  auto media = GetMedia(ctx, id);
  if (!media) return base::Fail(media.error());
  // No files means the download is not enabled yet, so enable it and wait, looking every second
  // for at most 180 seconds.
  if (!media->files) {
    auto task = EnableMediaDownload(ctx, id);
    if (!task) return base::Fail(task.error());
    if (auto st = waitForTaskSuccess(ctx, task->id, std::chrono::seconds(1),
                                     std::chrono::seconds(180));
        !st) {
      // Wrapping keeps the cause, so a caller can still find the TaskFailure with As.
      return base::Fail(base::Error::Wrapping(
          "enable media download task failed: " + st.error().Text(), st.error()));
    }
    // The first read predates the task and has no files, so it is replaced.
    media = GetMedia(ctx, id);
    if (!media) return base::Fail(media.error());
  }
  if (!media->files || media->files->file.empty()) {
    return base::Fail(base::Errorf("no transfer file found for media {}", id));
  }
  // With no "download:default" link, href stays empty and TransferPath reports "empty url".
  std::string href;
  std::int64_t expected = 0;
  bool found = false;
  for (const auto& f : media->files->file) {
    for (const auto& l : f.link) {
      if (l.rel == "download:default") {
        href = l.href;
        expected = f.size;
        found = true;
        break;
      }
    }
    // The break above leaves the links alone; this one ends the files at the first match.
    if (found) break;
  }
  auto path = TransferPath(href);
  if (!path) {
    return base::Fail(base::Error::Wrapping("invalid transfer URL: " + path.error().Text(),
                                            path.error()));
  }
  // Just the path is passed on, so the request goes through this session whatever host the link
  // names.
  auto bytes = Internal::Raw(*this, ctx, *path, "application/binary");
  if (!bytes) return base::Fail(bytes.error());
  if (static_cast<std::int64_t>(bytes->size()) != expected) {
    return base::Fail(base::Errorf("unexpected size of media file, expect {}, actual {}", expected,
                                   bytes->size()));
  }
  return bytes;
}


Status Session::Query(const Context& ctx, const std::map<std::string, std::string>& params,
                      std::vector<JsonValue>* result) {
  // Defaults first, so that an entry of params with the same key replaces them.
  plrclient::Query query{{"pageSize", {"128"}}, {"page", {"1"}}};
  for (const auto& [k, v] : params) query[k] = {v};
  LegacyPage page;
  if (auto st = Internal::Call(*this, ctx, "GET", "/api/query", nullptr, &page, &query); !st) {
    return st;
  }
  // Filled aside, so *result keeps its old content when the call fails.
  std::vector<JsonValue> out;
  for (auto& r : page.record) out.emplace_back(r);
  *result = std::move(out);
  return {};
}

}  // namespace yub::op::plrclient
