// quorvane_e2e_agents: enrols agents with the server's agent port through
// the agent test client, as terminal tests seed the Agents tab:
//
//   quorvane_e2e_agents AGENT_URL TRUST_PEM FOLDER ENROLL_TOKEN HOSTNAME...
//   agent <id> <hostname>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent_client.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc < 6) {
    std::fprintf(stderr, "usage: quorvane_e2e_agents AGENT_URL TRUST_PEM FOLDER ENROLL_TOKEN HOSTNAME...\n");
    return 2;
  }
  for (int i = 5; i < argc; ++i) {
    const std::filesystem::path dir = std::filesystem::path(argv[3]) / std::to_string(i);
    std::filesystem::create_directories(dir);
    testsupport::AgentClient agent({.BaseURL = argv[1], .TrustFile = argv[2], .Dir = dir});
    auto got = agent.Enroll(argv[4], {{"hostname", argv[i]}, {"csr", agent.NewCSR()}});
    if (got.Status != 201) {
      std::fprintf(stderr, "quorvane_e2e_agents: enrol %s: %d %s\n", argv[i], got.Status, got.Body.c_str());
      return 1;
    }
    std::printf("agent %s %s\n", agent.ID().c_str(), argv[i]);
  }
  return 0;
}
