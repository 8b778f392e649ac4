#pragma once

// The system's part of the renewal fibers (fibers.h): a fiber's own stack
// and saved context, and the switches between it and the thread that hosts
// it. One form per platform: fibers_posix.cpp (ucontext over a mapped
// stack, told to the sanitizers), fibers_win.cpp (the Windows fiber API).
// Included by scheduler/fibers*.cpp only.

namespace quorvane::scheduler {

// The hosting thread's saved context.
struct hostSwitch;
// A fiber's stack and saved context.
struct fiberSwitch;

hostSwitch* newHostSwitch();
void deleteHostSwitch(hostSwitch* h);

// A fiber that runs entry(arg) on its own stack once entered; when entry
// returns, the fiber goes back to the host for good.
fiberSwitch* newFiberSwitch(hostSwitch& host, void (*entry)(void*), void* arg);
// Frees the fiber's stack; never called from the fiber itself.
void deleteFiberSwitch(fiberSwitch* f);

// From the host into f; returns once f leaves or its entry returns.
void enterFiber(hostSwitch& host, fiberSwitch& f);
// From inside f back to the host; returns once the host enters f again.
void leaveFiber(fiberSwitch& f, hostSwitch& host);

}  // namespace quorvane::scheduler
