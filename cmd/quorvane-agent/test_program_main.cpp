// quorvane-agent as the self-update tests build it: the release roots it
// trusts are those of the PEM file beside the program, named as the program
// with ".test-roots" appended, which a test writes with the root of its
// signer. Release builds never link this file.
#include <string>
#include <vector>

#include "agent.h"
#include "base/file.h"
#include "base/process.h"
#include "dispatch.h"
#include "install.h"
#include "ossl/ossl.h"
#include "svc/stop_signals.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  svc::BlockStopSignals();
  agentcmd::prepareHostProcess();
  agentcmd::builtinUpdateTrust = []() -> Result<updatesig::Trust> {
    QV_ASSIGN_OR_RETURN(std::filesystem::path program, agentcmd::runningProgram());
    QV_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(program.string() + ".test-roots", 1u << 20));
    std::vector<std::string> ders;
    for (const auto& block : ossl::DecodePEMBlocks(pem)) ders.emplace_back(block.Bytes.View());
    return updatesig::NewTrust(ders);
  };
  agentcmd::process proc;
  proc.Env = base::CurrentEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  return agentcmd::dispatch(proc, args);
}
