// The certificate library family of the Pellory fake: the paged library list, new entries
// (answered 200, 201 or 202; a 202's entry can be held back to appear only later) and each
// entry's consumers (paged list, add, replace). Its routes go onto a PelloryFake's HTTPS
// server and take its tokens and faults; its state is its own. Safe to use from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryCertificateLibrary {
 public:
  struct Entry {
    std::string id;  // "urn:vcloud:certificateLibraryItem:<n>"
    std::string alias;
    std::string certificate;
    nlohmann::json created;  // the body that made it; null for a seeded entry
    std::vector<nlohmann::json> consumers;
  };

  // Adds the routes to the fake; the object must outlive its use.
  explicit PelloryCertificateLibrary(PelloryFake& pellory);

  // Seeds an entry; answers its id.
  std::string Add(const std::string& alias, const std::string& certificate,
                  std::vector<nlohmann::json> consumers = {});
  std::vector<Entry> Entries() const;
  std::optional<Entry> Find(const std::string& id) const;

  // The status of a create: 200 (the default), 201, or 202 with a task in "Location".
  void SetCreateStatus(int status);
  // While on, a 202's entry is kept back from the list until Release().
  void HoldAccepted(bool on);
  void Release();

 private:
  FakeReply List(const FakeRequest& req);
  FakeReply Create(const FakeRequest& req);
  FakeReply Consumers(const FakeRequest& req);
  FakeReply AddConsumer(const FakeRequest& req);
  FakeReply UpdateConsumers(const FakeRequest& req);
  Entry* FindLocked(const std::string& id);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Entry> held_;
  int serial_ = 0;
  int create_status_ = 200;
  bool hold_ = false;
};

}  // namespace yub::testsupport
