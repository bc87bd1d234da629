// windows.exe for the Windows end-to-end tests: an add-on's action program. It reads the trigger
// document on standard input and answers with a property and a log line (with the input Label,
// when given, as a field). The environment steers it:
//   YUB_ACTION_SAVE    a folder: the document is saved there as <event>.json and the run noted
//                      in <event>.runs, before anything else
//   YUB_ACTION_SLEEP   seconds to wait before answering
//   YUB_ACTION_LINGER  any value: start a child (this program with the argument "child") and
//                      outlive any time limit, the child too
// Waits are bounded (at most 10 minutes), so a program nobody ends still goes away.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr DWORD kLongest = 10 * 60 * 1000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ReadAll(FILE* in) {
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  return text;
}

void Write(const std::string& path, const std::string& text, const char* mode) {
  if (FILE* f = std::fopen(path.c_str(), mode)) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// This program again, with the argument "child", in the same job and console as this one.
bool StartChild() {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  std::wstring command = L"\"" + std::wstring(self) + L"\" child";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "child") {
    Sleep(kLongest);
    return 0;
  }
  const std::string text = ReadAll(stdin);
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    std::fprintf(stderr, "the trigger document is no JSON object\n");
    return 2;
  }
  const std::string event = doc.value("event", "none");
  if (const std::string save = Env("YUB_ACTION_SAVE"); !save.empty()) {
    Write(save + "\\" + event + ".json", text, "wb");
    Write(save + "\\" + event + ".runs", "run\n", "ab");
  }
  if (!Env("YUB_ACTION_LINGER").empty()) {
    if (!StartChild()) {
      std::fprintf(stderr, "could not start the child: %lu\n", GetLastError());
      return 2;
    }
    std::printf("log:{\"msg\":\"child started\",\"level\":\"info\"}\n");
    std::fflush(stdout);
    Sleep(kLongest);
    return 0;
  }
  if (const std::string sleep = Env("YUB_ACTION_SLEEP"); !sleep.empty()) {
    const unsigned long seconds = std::strtoul(sleep.c_str(), nullptr, 10);
    Sleep(seconds * 1000 < kLongest ? static_cast<DWORD>(seconds * 1000) : kLongest);
  }
  const nlohmann::json property = {{"name", "greeting"}, {"value", "hello from " + doc.value("instanceName", "")}};
  nlohmann::json log = {{"msg", "windows action ran"}, {"level", "warn"}, {"event", event}};
  if (auto label = doc["properties"].find("Label"); label != doc["properties"].end()) log["label"] = *label;
  std::printf("property:%s\nlog:%s\n", property.dump().c_str(), log.dump().c_str());
  return 0;
}
