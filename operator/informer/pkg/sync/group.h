// Tasks and stop signals of the informer library.
//
// A stop signal is a context: it is set by cancelling it, and every context derived from it ends
// with it. Signal is a stop signal with its setter. TaskGroup runs tasks on threads of their
// own; the first task that fails sets the group's signal, and its error becomes the group's
// result. ContextForChannel turns a stop signal into a context that the caller can also end.
//
// All members may be called from any thread, except that a TaskGroup's Wait is called once, by
// its owner, after which it starts no more tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "operator/base/context.h"
#include "operator/base/errors.h"

namespace yub::op::informer::sync {

// A one-shot stop signal.
class Signal {
 public:
  Signal();
  // Sets the signal; later calls do nothing.
  void Set() const { d_.cancel(); }
  bool IsSet() const { return d_.ctx.Done(); }
  // The signal as a context.
  const base::Context& Ctx() const { return d_.ctx; }

 private:
  base::Derived d_;
};

// Blocks until one of the contexts has ended; returns the position of one that has.
std::size_t WaitAny(std::initializer_list<const base::Context*> contexts);

// A context that ends when `stop` ends or cancel is called (cancel also frees what ties it to
// `stop`). Without a stop signal it ends only by cancel.
base::Derived ContextForChannel(const base::Context* stop);

class TaskGroup {
 public:
  // The group's signal derives from `parent`.
  explicit TaskGroup(const base::Context& parent);
  // Waits for the tasks still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's signal: set by the parent, by Cancel or by the first failing task.
  const base::Context& Ctx() const { return d_.ctx; }
  void Cancel() const { d_.cancel(); }
  // Starts fn on a thread of its own.
  void Go(std::function<base::Error()> fn);
  // Waits for every task; the first task error, or none.
  base::Error Wait();

 private:
  base::Derived d_;
  std::mutex mu_;
  base::Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace yub::op::informer::sync
