// Guards of the RPC port against callers that hold what the library would not bound itself:
// descriptors (connections) and answers that a caller never reads.
#pragma once

#include <cstddef>
#include <memory>

#include <grpcpp/support/server_interceptor.h>

namespace yub::keeper::server {

// Connections the RPC server keeps at once; those beyond are closed as soon as they are taken.
inline constexpr int kRpcMaxConnections = 1000;
// Descriptors kept free for everything else (files, database, middleware) when the process
// limit is lower than the connections above need.
inline constexpr int kRpcSpareDescriptors = 64;

// The library's listener ends for good on the first accept that fails for want of a descriptor.
// From this call on, the listener of `port` never sees that failure: the waiting connection is
// taken with a descriptor kept in reserve and closed, and the library is told to wait for the
// next one. A connection whose descriptor would exceed the bound above is closed likewise.
void GuardRpcListener(int port);

// Bounds of the answers waiting to be sent.
// Every call's together, counted as sent; a call holds its answer twice until it is taken (the
// reply and its encoded copy).
inline constexpr size_t kRpcMaxQueuedBytes = 32 * 1024 * 1024;
inline constexpr int kRpcSendLimitSeconds = 20;                 // until an answer is taken

// Creates, for every call, the guard that counts its answer against kRpcMaxQueuedBytes (an
// answer over the message limit or the budget is replaced by RESOURCE_EXHAUSTED) and ends the
// call once its answer has waited kRpcSendLimitSeconds for the caller to take it.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> SendGuardFactory(size_t max_message_bytes);

}  // namespace yub::keeper::server
