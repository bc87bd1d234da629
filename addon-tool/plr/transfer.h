// Uploads to Pellory's transfer service: the chunk rule of Client::TransferReader and the file
// record of the older API whose links name the transfer addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr {

// At most this many bytes a chunk, except that a rest under kTransferMinRest joins the chunk
// before it (so the last chunk holds at most 52,429,823 bytes).
inline constexpr int64_t kTransferChunkSize = 52428800;
inline constexpr int64_t kTransferMinRest = 1024;

// The end offset (past the last byte) of the chunk that starts at start.
int64_t TransferChunkEnd(int64_t start, int64_t total);

// A file of an older-API object waiting for its content; the upload link is one of Link.
struct FileType {
  std::string Name;
  std::string Id;  // left out when empty
  int64_t Size = 0;
  std::vector<LinkType> Link;

  static void Describe(utils::RecordBuilder<FileType>& r);
};

}  // namespace yub::addon::plr
