// The agent machine of the Pellory fake: what the software inside an agent virtual machine does
// with its extra configuration. While a run is configured every machine publishes
// "guestinfo.solution.key.public", the PEM text of a 2048-bit RSA key of the fake's own. When
// "guestinfo.solution.operation.arguments" and the exit code "-1" are written into a machine's
// hardware section, it deciphers the arguments (hexadecimal blocks of RSA PKCS #1 v1.5 over
// the base64 text of the JSON document) and notes them with the media inserted into the machine,
// then sets the exit code "-2"; after the configured number of reads of the section it either
// powers the machine off or sets the exit code, the exit message and the log pieces
// ("guestinfo.solution.operation.output1", ...). The Quelm family calls it under its own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace yub::testsupport {

class PelloryAgent {
 public:
  PelloryAgent();
  ~PelloryAgent();
  PelloryAgent(const PelloryAgent&) = delete;
  PelloryAgent& operator=(const PelloryAgent&) = delete;

  // How the next runs end. log: a list of objects (written one JSON object a line, in standard
  // base64) or a text (written as it is); running_polls: the section reads answered "-2".
  struct Settings {
    std::string exit_code = "0";
    std::string exit_message;
    nlohmann::json log = nlohmann::json::array();
    int running_polls = 0;
    bool power_off = false;
  };
  // Empty when the value is an object of the keys exitcode, exitmsg, log, runningPolls and
  // powerOff; else why not.
  std::string Configure(const nlohmann::json& value);
  bool Active() const;
  const std::string& PublicKeyPem() const { return public_pem_; }

  // The media inserted into the machine (its reference as the request named it).
  void MediaInserted(const std::string& vm_uuid, const nlohmann::json& media);
  // The machine's items ("any" of its hardware section) after a write.
  void Written(const std::string& vm_uuid, nlohmann::json& items);
  // Before a read of the section; true when the machine powers off now.
  bool Polled(const std::string& vm_uuid, nlohmann::json& items);

  // The runs: {vm (uuid), arguments (the deciphered document, or null), media (null when none),
  // error (why the arguments could not be read, or "")}.
  nlohmann::json Runs() const;

 private:
  struct Key;
  struct Machine {
    nlohmann::json media;
    bool running = false;
    int reads = 0;
  };
  std::string Decipher(const std::string& hex, std::string& why) const;

  mutable std::mutex mu_;
  std::unique_ptr<Key> key_;
  std::string public_pem_;
  bool active_ = false;
  Settings settings_;
  std::map<std::string, Machine> machines_;
  nlohmann::json runs_ = nlohmann::json::array();
};

// The "value" of the first extra-configuration item with the key, or "".
std::string ExtraConfigValue(const nlohmann::json& items, const std::string& key);
// Sets that item's value, appending the item when there is none.
void SetExtraConfigValue(nlohmann::json& items, const std::string& key, const std::string& value);

}  // namespace yub::testsupport
