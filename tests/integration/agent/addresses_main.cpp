// Prints the addresses the agent reports for a server address, one a line;
// the address test runs it inside a network namespace of its own.
#include <cstdio>

#include "agent.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: agent_addresses SERVER_URL\n");
    return 2;
  }
  for (const auto& a : quorvane::agentcmd::localAddresses(quorvane::agentcmd::realHostFacts(), argv[1])) {
    std::printf("%s\n", a.c_str());
  }
  return 0;
}
