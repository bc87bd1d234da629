/*
 * Runs each tracked operation on a detached thread, draws a bar for it and passes its outcome to
 * the caller through a queue without buffer. Starting a run hands the trackers to the writer and
 * then launches the threads; a thread settles its tracker, wakes the writer and blocks until its
 * result is taken. The Progress and its threads share ownership of one state block, so a thread
 * may outlive the Progress, and closing the queue is what frees a thread still waiting to deliver.
 * Two ready-made operations are included, one finished from outside and one that counts the bytes
 * read through it.
 */
#include "addon-tool/progress/progress.h"

#include <deque>
#include <thread>

#include "addon-tool/platform/env.h"

namespace yub::addon::progress {

namespace {
std::atomic<bool> g_silent{false};
}  // namespace

namespace detail {

// A queue without buffer: a sender waits until a receiver takes its result, or until the queue
// is closed because its Progress was dropped.
class ResultQueue {
 public:
  void Send(OperationResult result) {
    // Sender and queue share the slot, so the sender can still read its taken flag after Receive
    // has popped it or Close has cleared the queue.
    auto slot = std::make_shared<Slot>();
    slot->result = std::move(result);
    std::unique_lock lock(mu_);
    // After Close a result is dropped and the sender returns at once.
    if (closed_) return;
    slots_.push_back(slot);
    // Senders and receivers wait on the same condition variable. Waking just one could pick
    // another sender and leave the receiver asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot->taken || closed_; });
  }

  OperationResult Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slots_.empty() || closed_; });
    // An empty queue at this point means it was closed; the caller gets a default result with
    // neither value nor error.
    if (slots_.empty()) return {};
    auto slot = slots_.front();
    slots_.pop_front();
    slot->taken = true;
    cv_.notify_all();
    return std::move(slot->result);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slots_.clear();
    cv_.notify_all();
  }

 private:
  struct Slot {
    OperationResult result;
    bool taken = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> slots_;
  bool closed_ = false;
};

}  // namespace detail

namespace {

WriterStyle ToolStyle() {
  WriterStyle s;
  s.auto_stop = true;
  s.tracker_length = 15;
  s.message_length = 60;
  s.update_frequency = std::chrono::milliseconds(250);
  s.separator = " ";
  s.time_precision = std::chrono::seconds(1);
  return s;
}

}  // namespace

void SetSilent(bool silent) { g_silent.store(silent); }
bool Silent() { return g_silent.load(); }

// Owned jointly by the Progress and the threads it started. The mutex guards the operation list,
// started and render_requested; the queue has a lock of its own.
struct Progress::Shared {
  Writer writer{ToolStyle()};
  bool silent = false;
  std::mutex mu;
  std::vector<std::shared_ptr<Operation>> operations;
  bool started = false;
  bool render_requested = false;
  detail::ResultQueue queue;
  std::atomic<int32_t> run_counter{0};
};

Progress::Progress() : shared_(std::make_shared<Shared>()) {
  // The flag is read once, here, so a later SetSilent affects only Progress objects made
  // afterwards.
  shared_->silent = Silent();
  if (!shared_->silent) {
    shared_->writer.SetOutput([](std::string_view frame) {
      (void)platform::Env::Default().WriteConsole(platform::Console::kOut, frame);
    });
  }
}

Progress::~Progress() { Release(); }

Progress& Progress::operator=(Progress&& other) noexcept {
  if (this != &other) {
    // The old state must be released explicitly: its threads own it too, so merely replacing the
    // pointer would leave them blocked in Send for good.
    Release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

// Stops the drawing and lets operation tasks whose results nobody took end.
void Progress::Release() {
  // A moved-from Progress has no state left to release.
  if (!shared_) return;
  shared_->queue.Close();
  shared_->writer.Stop();
  shared_.reset();
}

Progress NewProgress() { return Progress(); }

void Progress::SetOutput(std::ostream& out) {
  if (shared_->silent) return;
  shared_->writer.SetOutput([&out](std::string_view frame) {
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    out.flush();
  });
}

Progress& Progress::Track(std::shared_ptr<Operation> operation) {
  bool started;
  {
    std::lock_guard lock(shared_->mu);
    shared_->operations.push_back(operation);
    // Read under the same lock as the append. RunAsync sets the flag and copies the list under
    // that lock too, so an operation is either in its copy or started here, never both and never
    // neither.
    started = shared_->started;
  }
  if (started) {
    shared_->writer.AppendTracker(operation->GetTracker());
    bool render;
    {
      std::lock_guard lock(shared_->mu);
      render = shared_->render_requested;
    }
    if (render) shared_->writer.Render();  // the loop may have ended with the earlier bars
    // The thread takes its own copies of both pointers, which keeps the state and the operation
    // alive after the Progress is gone.
    std::thread([s = shared_, operation] { RunOne(s, operation); }).detach();
  }
  return *this;
}

void Progress::RunAsync() {
  std::vector<std::shared_ptr<Operation>> ops;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->started) return;
    shared_->started = true;
    ops = shared_->operations;
  }
  std::vector<std::shared_ptr<Tracker>> trackers;
  bool any_total = false, any_message = false;
  for (const auto& op : ops) {
    auto t = op->GetTracker();
    // A single operation with a total turns the numeric columns on for the whole run. With only
    // GenericOperations, whose total is 0, they stay hidden.
    any_total = any_total || t->Total() != 0;
    any_message = any_message || !t->Message().empty();
    trackers.push_back(std::move(t));
  }
  WriterStyle style = shared_->writer.Style();
  style.show_eta = style.show_percentage = style.show_speed = style.show_time =
      style.show_value = any_total;
  style.message_length = any_message ? 60 : 0;
  shared_->writer.SetStyle(style);
  // The bars are handed over before any thread starts, so even an operation that ends at once has
  // one.
  shared_->writer.AppendTrackers(trackers);
  for (const auto& op : ops) {
    std::thread([s = shared_, op] { RunOne(s, op); }).detach();
  }
}

void Progress::Render() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->render_requested = true;
  }
  shared_->writer.Render();
}

void Progress::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    // Cleared so that a later Track does not start the drawing again.
    shared_->render_requested = false;
  }
  shared_->writer.Stop();
}

std::pair<std::vector<OperationResult>, bool> Progress::Run() {
  std::size_t count;
  {
    std::lock_guard lock(shared_->mu);
    // Fixed before the start, so an operation tracked later does not raise the number of results
    // waited for: with one tracked before and one after, Run returns after a single result.
    count = shared_->operations.size();
  }
  RunAsync();
  Render();
  std::vector<OperationResult> results;
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i) {
    results.push_back(shared_->queue.Receive());
    // The loop goes on after an error, since each remaining sender is blocked until its result is
    // taken.
    ok = ok && !results.back().Error;
  }
  shared_->writer.WaitIfAllDone();
  return {std::move(results), ok};
}

int32_t Progress::RunningCount() const { return shared_->run_counter.load(); }

Writer& Progress::GetWriter() { return shared_->writer; }

void Progress::RunOne(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Operation>& op) {
  // Counts down when RunOne is left, which is after Send has returned. RunningCount therefore
  // drops only once the result was taken or the queue closed.
  struct Counted {
    std::atomic<int32_t>& counter;
    explicit Counted(std::atomic<int32_t>& c) : counter(c) { counter.fetch_add(1); }
    ~Counted() { counter.fetch_sub(1); }
  } counted(shared->run_counter);

  auto tracker = op->GetTracker();
  OperationResult result;
  try {
    auto value = op->Run();
    // Fills the bar on success and on a returned error, even if the operation never moved it; a
    // throw skips this.
    tracker->SetValue(tracker->Total());
    if (value) {
      result.Value = std::move(*value);
      tracker->MarkAsDone();
    } else {
      result.Error = value.error();
      tracker->MarkAsErrored();
    }
  } catch (...) {
    // A fault inside the operation becomes its error.
    tracker->MarkAsErrored();
    result.Value.reset();
    result.Error = errors::Wrap(std::current_exception());
  }
  // Must come before Send, which can block for long: the writer would otherwise learn late that
  // the bar is finished.
  shared->writer.Wake();
  shared->queue.Send(std::move(result));
}

GenericOperation::GenericOperation(std::string message, std::chrono::nanoseconds delay)
    : delay_(delay), tracker_(std::make_shared<Tracker>(std::move(message), 0)) {}

void GenericOperation::Done(std::any value) {
  std::lock_guard lock(mu_);
  result_ = std::move(value);
  // Set under the mutex so that Run cannot miss the wake-up between its test and its wait; atomic
  // so that IsRunning can read it without locking.
  done_.store(true);
  cv_.notify_all();
}

void GenericOperation::Fail(errors::Error error) {
  std::lock_guard lock(mu_);
  err_ = std::move(error);
  done_.store(true);
  cv_.notify_all();
}

bool GenericOperation::IsRunning() const { return !done_.load(); }

errors::Result<std::any> GenericOperation::Run() {
  std::unique_lock lock(mu_);
  while (!done_.load()) {
    // A zero or negative delay becomes 1 ms, as waiting for no time at all would make this a busy
    // loop.
    cv_.wait_for(lock, delay_ > std::chrono::nanoseconds::zero() ? delay_ : std::chrono::milliseconds(1));
  }
  // The error is looked at first, so it wins if both Done and Fail were called.
  if (err_) return std::unexpected(err_);
  return result_;
}

std::shared_ptr<GenericOperation> NewGenericOperation(std::string message,
                                                      std::chrono::nanoseconds delay) {
  return std::make_shared<GenericOperation>(std::move(message), delay);
}

// The stream reads from this object's own streambuf base. No read area is set yet, so the first
// read goes to underflow.
ReaderOperation::ReaderOperation(std::string message, int64_t length,
                                 std::shared_ptr<std::istream> reader, ReadFunction read)
    : reader_(std::move(reader)),
      tracker_(std::make_shared<Tracker>(std::move(message), length, Units::Bytes())),
      read_(std::move(read)),
      stream_(this) {}

ReaderOperation::int_type ReaderOperation::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!reader_) return traits_type::eof();
  reader_->read(buffer_, sizeof buffer_);
  std::streamsize n = reader_->gcount();
  // The last chunk is usually short, which sets eof and fail on the source but not bad, so the
  // byte count decides. A 10-byte source gives n = 10, then n = 0 and the end.
  if (reader_->bad() || n <= 0) return traits_type::eof();
  // Bytes count when a chunk is fetched, up to 64 KiB at a time, not when the read function
  // consumes them.
  tracker_->Increment(n);
  setg(buffer_, buffer_, buffer_ + n);
  return traits_type::to_int_type(*gptr());
}

errors::Result<std::any> ReaderOperation::Run() {
  if (auto ok = read_(stream_); !ok) return std::unexpected(ok.error());
  // Success carries an empty value, so callers have to judge the outcome by the error.
  return std::any{};
}

std::shared_ptr<ReaderOperation> NewReaderOperation(std::string message, int64_t length,
                                                    std::shared_ptr<std::istream> reader,
                                                    ReaderOperation::ReadFunction read) {
  return std::make_shared<ReaderOperation>(std::move(message), length, std::move(reader),
                                           std::move(read));
}

}  // namespace yub::addon::progress
