// quorvane-server: the certificate manager's server program.
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/process.h"
#include "dispatch.h"
#include "netproxy/discovery.h"
#include "selfupdate/selfupdate.h"
#include "svc/stop_signals.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  // Before any thread exists: the arenas a thread gets are fixed when it
  // first allocates.
  base::BoundAllocatorArenas();
  servercmd::Process proc;
  proc.Start = base::RealClock::Get().Now();
  // Before any thread exists, so only the signal watch receives them.
  svc::BlockStopSignals();
  svc::IgnoreBrokenPipes();
  // Fixed now, before anything could swap the program file.
  (void)selfupdate::ProgramPath();
  proc.Env = base::CurrentEnvironment();
  // The proxy variables as the process started with them: the fallback when
  // no proxy is configured, read once before any thread exists.
  netproxy::InitProcess(proc.Env);
  std::vector<std::string> args = base::ProgramArguments(argc, argv);
  if (auto r = servercmd::dispatch(proc, args); !r) {
    std::fprintf(stderr, "error: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
