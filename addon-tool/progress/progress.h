// Runs long operations concurrently, each on a task of its own, with one console progress bar per
// operation. Results come back over one queue in completion order; a fault raised inside an
// operation becomes its error. With the process-wide no-progress setting the operations run the
// same way but nothing is drawn.
//
//   auto p = progress::NewProgress();
//   p.Track(op1).Track(op2);
//   auto [results, ok] = p.Run();
//
// A Progress is made per wait or upload, run once and dropped; dropping it releases operation
// tasks whose results nobody took.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/progress/tracker.h"
#include "addon-tool/progress/writer.h"

namespace yub::addon::progress {

// Work that a progress bar tracks. Run is called once, on the operation's own task.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual std::shared_ptr<Tracker> GetTracker() = 0;
  virtual errors::Result<std::any> Run() = 0;
};

struct OperationResult {
  std::any Value;
  errors::Error Error;
};

// Sets the process-wide no-progress flag (the root command does, once, at start).
void SetSilent(bool silent);
bool Silent();

class Progress {
 public:
  // The renderer settings of the tool, drawing to standard output, or to nothing when the
  // no-progress flag is set.
  Progress();
  ~Progress();
  Progress(Progress&&) noexcept = default;
  Progress& operator=(Progress&& other) noexcept;

  // Draws there instead (the stream must outlive the drawing: until Stop, the end of Run or the
  // Progress is dropped); ignored when the no-progress flag was set, so nothing is written.
  void SetOutput(std::ostream& out);
  // Appends the operation; once the run has started it is drawn and started at once.
  Progress& Track(std::shared_ptr<Operation> operation);
  // Starts every tracked operation on a task of its own.
  void RunAsync();
  // Starts the drawing loop.
  void Render();
  void Stop();
  // RunAsync and Render, then one result per operation tracked so far, in completion order, and
  // true when none has an error. Waits for the last frame when every bar is done.
  std::pair<std::vector<OperationResult>, bool> Run();

  // Operations currently running.
  int32_t RunningCount() const;
  Writer& GetWriter();

 private:
  struct Shared;
  static void RunOne(const std::shared_ptr<Shared>& shared,
                     const std::shared_ptr<Operation>& op);
  void Release();
  std::shared_ptr<Shared> shared_;
};

Progress NewProgress();

// An operation finished from outside with Done or Fail; Run waits for that, checking every
// `delay` and waking at once when it comes.
class GenericOperation : public Operation {
 public:
  GenericOperation(std::string message, std::chrono::nanoseconds delay);

  void Done(std::any value);
  void Fail(errors::Error error);
  bool IsRunning() const;

  std::shared_ptr<Tracker> GetTracker() override { return tracker_; }
  errors::Result<std::any> Run() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  std::any result_;
  errors::Error err_;
  std::chrono::nanoseconds delay_;
  std::shared_ptr<Tracker> tracker_;
};

std::shared_ptr<GenericOperation> NewGenericOperation(std::string message,
                                                      std::chrono::nanoseconds delay);

// Tracks a read function consuming a stream: the function gets the operation's own stream over
// the source, and the bar grows by every byte read.
class ReaderOperation : public Operation, private std::streambuf {
 public:
  using ReadFunction = std::function<errors::Status(std::istream&)>;

  ReaderOperation(std::string message, int64_t length, std::shared_ptr<std::istream> reader,
                  ReadFunction read);

  std::shared_ptr<Tracker> GetTracker() override { return tracker_; }
  errors::Result<std::any> Run() override;
  std::istream& Stream() { return stream_; }

 private:
  int_type underflow() override;

  std::shared_ptr<std::istream> reader_;
  std::shared_ptr<Tracker> tracker_;
  ReadFunction read_;
  char buffer_[64 * 1024];
  std::istream stream_;
};

std::shared_ptr<ReaderOperation> NewReaderOperation(std::string message, int64_t length,
                                                    std::shared_ptr<std::istream> reader,
                                                    ReaderOperation::ReadFunction read);

}  // namespace yub::addon::progress
