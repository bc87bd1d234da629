/*
 * Defines the queue's two fixed errors as function-local statics, each built on first use and then
 * shared by reference.
 */
#include "operator/informer/pkg/internal/queue/delta_fifo.h"

namespace yub::op::informer::queue {

const Error& ErrFIFOClosed() {
  static const Error e = Error::New("DeltaFIFO: manipulating with closed queue");
  return e;
}

const Error& ErrZeroLengthDeltasObject() {
  static const Error e = Error::New("0 length Deltas object; can't get key");
  return e;
}

}  // namespace yub::op::informer::queue
