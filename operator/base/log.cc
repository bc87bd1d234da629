/*
 * Builds log records and passes them to a sink. A Logger is a small value whose copies share one
 * root, which holds the sink and its verbosity; naming, adding values or setting a level changes
 * just the copy. Info checks the level before it builds a record, Error checks only that a sink
 * exists, and both then call the sink's Write on the caller's thread. One sink here keeps records
 * in memory, the other writes them through spdlog.
 */
#include "operator/base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/encoding/quote.h"

namespace yub::op::base {

std::string Record::Value(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

void MemorySink::Write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  // A copy, so the caller can read it after the lock is gone while other threads write.
  return records_;
}

std::vector<Record> MemorySink::WithMessage(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::string MemorySink::AllText() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : records_) {
    out += r.logger + " " + r.message + " " + r.error_text;
    for (const auto& f : r.fields) out += " " + f.key + "=" + f.value;
    out += "\n";
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

namespace {

class SpdlogSink : public Sink {
 public:
  SpdlogSink() : log_(std::make_shared<spdlog::logger>(
                     "yub-operator", std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
    log_->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%v");
    // Filtering is the Logger's work; spdlog is opened to every level so that it drops nothing of
    // its own.
    log_->set_level(spdlog::level::trace);
  }
  void Write(const Record& r) override {
    std::string line = r.logger.empty() ? r.message : r.logger + "\t" + r.message;
    if (r.error) line += "\terror=" + common::encoding::LogValue(r.error_text);
    for (const auto& f : r.fields) line += "\t" + f.key + "=" + common::encoding::LogValue(f.value);
    log_->log(r.error ? spdlog::level::err : spdlog::level::info, line);
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

std::shared_ptr<Sink> ConsoleSink() { return std::make_shared<SpdlogSink>(); }

Logger::Logger(std::shared_ptr<Sink> sink, int verbosity)
    : root_(std::make_shared<const Root>(Root{std::move(sink), verbosity})) {}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

Logger Logger::WithValues(std::vector<Field> fields) const {
  Logger l = *this;
  for (auto& f : fields) l.values_.push_back(std::move(f));
  return l;
}

Logger Logger::V(int level) const {
  Logger l = *this;
  // Replaces the level and does not add to it: V(1).V(2) is level 2.
  l.level_ = level;
  return l;
}

// At verbosity 1, levels 0 and 1 pass and 2 does not; at -1 not even level 0 does.
bool Logger::Enabled() const { return root_ && root_->sink && level_ <= root_->verbosity; }

void Logger::Info(std::string_view message, std::vector<Field> fields) const {
  if (!Enabled()) return;
  Record r{name_, level_, false, std::string(message), {}, values_};
  // Appended after the logger's values, so Record::Value gives the logger's on a repeated key.
  for (auto& f : fields) r.fields.push_back(std::move(f));
  root_->sink->Write(r);
}

void Logger::Error(const base::Error& err, std::string_view message,
                   std::vector<Field> fields) const {
  if (!root_ || !root_->sink) return;
  Record r{name_, 0, true, std::string(message), err.Text(), values_};
  for (auto& f : fields) r.fields.push_back(std::move(f));
  root_->sink->Write(r);
}

}  // namespace yub::op::base
