// Stopping a run early. Two causes: a signal (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break or a
// closed console on Windows), and a cancel that another process asked for through the run's request
// record (the request's watchdog sees it). The long waits inside an activity (task polls, action
// programs) watch the stop and end with its error; the rest of the run then records its end as it
// does for any failure.
//
// An interrupt gives the run a grace period to record its end, then ends the process with
// 128 + the signal (130 SIGINT, 143 SIGTERM, 129 SIGHUP); a second signal ends it at once. SIGPIPE
// (an output whose reader went away) stops nothing: the write fails and the run goes on. A process that
// holds no record of a running operation yet (see HoldInterrupts) ends at once on the first.
// Thread-safe.
#pragma once

#include <chrono>

#include "addon-tool/errors/errors.h"

namespace yub::addon::platform {

enum class StopCause { kNone, kCancelled, kInterrupted };

// What was raised; an interrupt outranks a cancel.
StopCause StopRaised();
void RaiseStop(StopCause cause);
// A new run starts: a cancel seen by an earlier one does not carry over (an interrupt does).
void ClearCancel();
// Sleeps until t, waking early when a stop is raised; true when one was.
bool SleepUntilStop(std::chrono::steady_clock::time_point t);
// "interrupted" or "operation cancelled by user".
errors::Error StopError(StopCause cause);
// The error of the stop raised, none when none was.
errors::Error StopErrorRaised();

// The signal that interrupted the run, 0 when none did.
int InterruptSignal();
// 128 + InterruptSignal(), or 0.
int InterruptExitStatus();
// Installs the handlers, once per process. grace: how long an interrupted run may take to record
// its end.
void InstallInterruptHandlers(std::chrono::nanoseconds grace = std::chrono::seconds(9));
// The process is ending: the handlers' helper thread ends, and a signal from now on ends the
// process at once.
void EndInterruptHandlers();
// From now on this process writes records of a running operation: an interrupt waits (for the
// grace period at most) until the run returns, in place of ending the process at once.
void HoldInterrupts();

// Ends the process with this status at once: buffered output is written, no static destructor
// runs. On Windows the process is terminated rather than exited: an exit first ends the other
// threads wherever they are, then runs the libraries' detach code, which waits for any lock
// such a thread held (Wine then kills the process after a second: status 137).
[[noreturn]] void ExitNow(int status);

// Tests only: forget every stop raised.
void ResetStopForTesting();

namespace internal {
// Called by the platform's handler on the first signal: raises the stop and, unless the process
// holds interrupts, ends it; otherwise ends it once the grace period has passed.
void OnInterrupt(int signal);
}  // namespace internal

}  // namespace yub::addon::platform
