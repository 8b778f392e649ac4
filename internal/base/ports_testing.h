#pragma once

// Loopback ports for tests, shared by every test process of this machine.

namespace quorvane::base::testing {

// A TCP port in 20000-32767 (below Linux's ephemeral range, so no outgoing
// connection holds it) that binds on 127.0.0.1 for TCP and UDP right now and
// that no test process of this machine has been handed in the last ten
// minutes. Every test that listens on a port of that range takes it from
// here, or another test's daemon may find it taken.
int FreePort();

}  // namespace quorvane::base::testing
