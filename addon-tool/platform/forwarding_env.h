// An Env that passes every call to another one; a test derives from it and overrides only the
// calls it needs to change. Thread-safe as far as the base and the overrides are.
#pragma once

#include "addon-tool/platform/env.h"

namespace yub::addon::platform {

// The base is a separate object and knows nothing of the overrides: when one of its methods calls
// another, its own version runs. A test that changes Stat therefore does not change what the
// base's other calls see. A pure virtual method added to Env leaves this class abstract until it
// is forwarded here too.
class ForwardingEnv : public Env {
 public:
  // Keeps a reference, so base must outlive this object. The base may itself be a ForwardingEnv,
  // which lets overrides be stacked.
  explicit ForwardingEnv(Env& base = Env::Default()) : base_(base) {}

  Result<FileInfo> Stat(const std::string& path, bool follow_links) override {
    return base_.Stat(path, follow_links);
  }
  Result<std::vector<DirEntry>> ListDir(const std::string& path) override { return base_.ListDir(path); }
  Result<std::string> ReadFile(const std::string& path) override { return base_.ReadFile(path); }
  // The file returned is the base's own; to change its reads, override this and return a wrapper
  // around it.
  Result<std::unique_ptr<SequentialFile>> OpenSequential(const std::string& path) override {
    return base_.OpenSequential(path);
  }
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, unsigned mode) override {
    return base_.OpenAppend(path, mode);
  }
  // Does not pass through OpenAppend of this class, so a test that makes writes fail has to
  // override both.
  Status WriteFile(const std::string& path, std::string_view data, unsigned mode) override {
    return base_.WriteFile(path, data, mode);
  }
  Status CreateDirs(const std::string& path, unsigned mode) override { return base_.CreateDirs(path, mode); }
  Status Rename(const std::string& from, const std::string& to) override { return base_.Rename(from, to); }
  Status RemoveFile(const std::string& path) override { return base_.RemoveFile(path); }
  Result<std::string> WorkingDir() override { return base_.WorkingDir(); }
  Result<std::string> ExecutablePath() override { return base_.ExecutablePath(); }
  char PathSeparator() const override { return base_.PathSeparator(); }
  bool IsAbsolute(std::string_view path) const override { return base_.IsAbsolute(path); }
  Status WriteConsole(Console stream, std::string_view data) override {
    return base_.WriteConsole(stream, data);
  }
  bool IsTerminal(Console stream) override { return base_.IsTerminal(stream); }
  Result<std::string> ReadStdin() override { return base_.ReadStdin(); }
  std::optional<std::string> LookupEnv(const std::string& name) override {
    return base_.LookupEnv(name);
  }
  Result<std::vector<NetworkInterface>> NetworkInterfaces() override { return base_.NetworkInterfaces(); }
  // As with files, later calls on the process go to the base's object, not through this class.
  Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) override {
    return base_.StartProcess(options);
  }
  Status LookExecutable(const std::string& path) override { return base_.LookExecutable(path); }
  char32_t ToLower(char32_t r) override { return base_.ToLower(r); }
  char32_t ToUpper(char32_t r) override { return base_.ToUpper(r); }
  LocalTime ToLocalTime(std::chrono::system_clock::time_point t) override { return base_.ToLocalTime(t); }
  std::string SignalName(int signal) override { return base_.SignalName(signal); }
  int ThreadCount() override { return base_.ThreadCount(); }
  void SleepFor(std::chrono::nanoseconds d) override { base_.SleepFor(d); }

 protected:
  // Protected so that an override can change some cases and pass the rest on.
  Env& base_;
};

}  // namespace yub::addon::platform
