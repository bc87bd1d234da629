// The operator's structured logger: named loggers below one root, key/value records, verbosity
// levels 0 (milestones), 1 (progress) and 2 (request traces, watch events). Info records are
// written when their level is at most the root's verbosity; error records always.
//
//   Logger log = root.WithName("plrclient");
//   log.Info("use API version", {{"version", v}, {"fixed", false}});
//   log.V(2).Info("==> HTTP", {{"request", text}});
//   log.Error(err, "Failed to refresh token");
//
// A default-made Logger discards everything. Loggers are immutable values; every member may be
// called from any thread. Sinks receive records from many threads and lock for themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "operator/base/errors.h"

namespace yub::op::base {

// One key and its value's text.
struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  template <class T>
  Field(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

struct Record {
  std::string logger;   // names from the root down, joined by "."; empty for the root
  int verbosity = 0;    // of an info record
  bool error = false;   // written by Error
  std::string message;
  std::string error_text;      // of an error record
  std::vector<Field> fields;   // the logger's own values first, then the record's

  // The value of the first field with this key, or empty.
  std::string Value(std::string_view key) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
};

// Records kept in memory for tests to read.
class MemorySink : public Sink {
 public:
  void Write(const Record& record) override;
  std::vector<Record> Records() const;
  // Records whose message is `message`.
  std::vector<Record> WithMessage(std::string_view message) const;
  // Every record as one line (logger, message, error, fields): for searching a secret.
  std::string AllText() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Lines on standard error through spdlog: time, level, logger, message, key=value pairs.
std::shared_ptr<Sink> ConsoleSink();

class Logger {
 public:
  Logger() = default;
  // A root logger writing to `sink` up to `verbosity`.
  Logger(std::shared_ptr<Sink> sink, int verbosity);

  Logger WithName(std::string_view name) const;
  Logger WithValues(std::vector<Field> fields) const;
  // The same logger writing its info records at this level.
  Logger V(int level) const;

  // Whether an info record of this logger would be written.
  bool Enabled() const;
  void Info(std::string_view message, std::vector<Field> fields = {}) const;
  void Error(const base::Error& err, std::string_view message,
             std::vector<Field> fields = {}) const;

 private:
  struct Root {
    std::shared_ptr<Sink> sink;
    int verbosity = 0;
  };
  std::shared_ptr<const Root> root_;
  std::string name_;
  std::vector<Field> values_;
  int level_ = 0;
};

}  // namespace yub::op::base
