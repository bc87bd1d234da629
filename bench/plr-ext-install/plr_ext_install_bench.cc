// The helper of bench/plr-ext-install/run.sh:
//   yub-bench-plr-ext-install prepare DIR N
//       DIR/solution: the signed folder of acme/db 1.0.0 with N defined-entity-instance elements,
//       each with a PreCreate trigger running the program hook/linux; DIR/seed.json: what the
//       fake is seeded with (the vendor's CA as library certificate, the entity type);
//       DIR/trigger.json: a trigger document for the reference starts of the program.
//   yub-bench-plr-ext-install replay JOURNAL PORT CA
//       sends every request of a pellory-fake journal, in order, over one connection to the fake
//       on PORT; prints the requests sent, the milliseconds they took, the failed transfers, the
//       connections opened and the answers of status 400 or more.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/solution/signed_folder_stand.h"
#include "testing/process.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace fixture = yub::addon::solution::fixture;

std::string Manifest(int n) {
  std::string out = "name: db\nversion: 1.0.0\nvendor: acme\nfriendlyName: Acme DB\nelements:\n";
  for (int i = 1; i <= n; ++i) {
    out += fmt::format(
        "  - name: e{0}\n    type: defined-entity-instance\n    triggers:\n      - event: PreCreate\n"
        "        action: hook\n    spec:\n      name: 'e{0}-{{{{ instance `name` }}}}'\n      vendor: acme\n"
        "      nss: bench\n      version: 1.0.0\n      entity:\n        index: {0}\n"
        "        host: '{{{{ plr `host` }}}}'\n",
        i);
  }
  return out;
}

int Prepare(const std::string& dir, int n) {
  fixture::VendorPki pki;
  fixture::SignedFolder folder;
  folder.Put("manifest.yaml", Manifest(n));
  folder.Put("hook/linux", "#!/bin/sh\ncat >/dev/null\n");
  fs::permissions(folder / "hook/linux", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  folder.Sign(pki.rsa, {pki.ca.pem});
  fs::create_directories(dir);
  fs::remove_all(fs::path(dir) / "solution");
  fs::copy(folder.path(), fs::path(dir) / "solution", fs::copy_options::recursive);
  json seed = {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki.ca.pem}}}},
               {"entityTypes", {{{"vendor", "acme"}, {"nss", "bench"}, {"version", "1.0.0"}, {"name", "bench"}}}}};
  yub::testsupport::WriteFile(fs::path(dir) / "seed.json", seed.dump());
  json doc = {{"event", "PreCreate"}, {"operation", "create"}, {"instance", {{"name", "a1"}}}};
  yub::testsupport::WriteFile(fs::path(dir) / "trigger.json", doc.dump());
  return 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

int Replay(const std::string& journal, const std::string& port, const std::string& ca) {
  std::vector<json> requests;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) requests.push_back(json::parse(line));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 1;
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  const std::string base = "https://127.0.0.1:" + port;
  int failed = 0;
  int refused = 0;  // answered 4xx or 5xx: a replay that meets many is no fair reference
  long connects = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : requests) {
    const std::string url = base + r.value("target", r.value("path", ""));
    const std::string method = r.value("method", "GET");
    const std::string body = r.value("body", "");
    curl_slist* headers = nullptr;
    const json sent = r.value("headers", json::object());
    for (const auto& [name, value] : sent.items()) {
      if (name == "host" || name == "content-length" || name == "connection" || name == "expect") continue;
      headers = curl_slist_append(headers, (name + ": " + value.get<std::string>()).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (curl_easy_perform(curl) != CURLE_OK) ++failed;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) ++refused;
    long made = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &made);
    connects += made;
    curl_slist_free_all(headers);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  // requests, milliseconds, failed transfers, connections opened, error answers
  std::printf("%zu %lld %d %ld %d\n", requests.size(), static_cast<long long>(ms.count()), failed, connects, refused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "prepare") return Prepare(args[1], std::stoi(args[2]));
  if (args.size() == 4 && args[0] == "replay") return Replay(args[1], args[2], args[3]);
  std::fprintf(stderr, "usage: %s prepare DIR N | replay JOURNAL PORT CA\n", argv[0]);
  return 2;
}
