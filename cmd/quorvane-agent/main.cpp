// quorvane-agent: runs on the hosts where certificates are used.
#include <string>
#include <vector>

#include "base/process.h"
#include "dispatch.h"
#include "install.h"
#include "svc/stop_signals.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  // Before any thread exists, so only the signal watch receives them.
  svc::BlockStopSignals();
  agentcmd::prepareHostProcess();
  agentcmd::process proc;
  proc.Env = base::CurrentEnvironment();
  std::vector<std::string> args = base::ProgramArguments(argc, argv);
  return agentcmd::dispatch(proc, args);
}
