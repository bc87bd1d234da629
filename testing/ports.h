// Loopback ports for servers under test.
#pragma once

namespace yub::testsupport {

// A TCP port on 127.0.0.1 that is free now and that no other FreePort caller on this machine
// gets while this process lives. It is taken below the kernel's ephemeral range, so neither a
// server bound to port 0 nor the source port of an outgoing connection can take it before the
// server under test binds it.
int FreePort();

}  // namespace yub::testsupport
