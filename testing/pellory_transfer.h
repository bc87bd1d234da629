// The transfer service of the Pellory fake: PUT /transfer/<id>/<file> with a body and the
// header "Content-Range: bytes <first> - <end> / <total>" (end is the offset past the last
// byte). A chunk must start where the file's bytes so far end, carry end - first bytes and name
// the same total as the chunks before it; anything else answers 400 and keeps nothing. Keeps the
// bytes of each file. A switch refuses the chunk that starts at an offset (a status, or a
// connection dropped after the head) for a number of attempts. Attaches its route to a
// PelloryFake; the route wants a session token the fake issued. Ids of digits only stay with the
// UI extensions' own transfer route. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryTransfer {
 public:
  explicit PelloryTransfer(PelloryFake& fake);

  // The absolute transfer address of a file.
  std::string Link(const std::string& id, const std::string& file) const;

  // The bytes received for a file so far, and the Content-Range of every chunk kept.
  std::string Bytes(const std::string& id, const std::string& file) const;
  std::vector<std::string> Ranges(const std::string& id, const std::string& file) const;
  int64_t Size(const std::string& id, const std::string& file) const;
  // Every byte of the total the chunks named has arrived.
  bool Complete(const std::string& id, const std::string& file) const;
  // Forgets every file.
  void Clear();

  // The status a kept chunk answers; 200 by default.
  void SetStatus(int status);

  struct Refusal {
    int status = 500;              // answered instead of keeping the chunk
    bool drop_connection = false;  // instead of a status: the head, then the connection closes
    int count = -1;                // attempts refused; < 0: every one
  };
  // Refuses the chunks of any file that start at this offset.
  void RefuseChunk(int64_t first, Refusal refusal);

 private:
  struct File {
    std::string bytes;
    std::vector<std::string> ranges;
    int64_t total = -1;
  };
  FakeReply Put(const FakeRequest& req, const std::string& key);

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;  // by "<id>/<file>"
  std::map<int64_t, Refusal> refusals_;
  int status_ = 200;
};

}  // namespace yub::testsupport
