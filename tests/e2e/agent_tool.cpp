// quorvane_e2e_agent: one agent of the browser tests, speaking the agent
// API through the agent test client. Its identity (ID, secret, key and
// certificate) stays in FOLDER between calls:
//
//   quorvane_e2e_agent enroll FOLDER AGENT_URL TRUST_PEM [JSON]
//     enrols with the token read from standard input (never an argument);
//     JSON is the enrolment body, a certificate request added when it has none
//   quorvane_e2e_agent call FOLDER METHOD REST [JSON]
//     any call under the agent's path: heartbeat, inventory, tasks, ...
//
// Both print "status N" and then the answer's body on the next line.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_client.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr,
               "usage: quorvane_e2e_agent enroll FOLDER AGENT_URL TRUST_PEM [JSON] (token on standard input)\n"
               "       quorvane_e2e_agent call FOLDER METHOD REST [JSON]\n");
  return 2;
}

int Print(const quorvane::testsupport::AgentAnswer& got) {
  std::printf("status %d\n%s\n", got.Status, got.Body.c_str());
  return got.Status == 0 ? 1 : 0;
}

// The identity file holds the agent's secret: owner-only, replaced whole.
bool SaveIdentity(const fs::path& dir, const nlohmann::json& identity) {
  const fs::path tmp = dir / "identity.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    out << identity.dump();
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, dir / "identity.json", ec);
  return !ec;
}

nlohmann::json LoadIdentity(const fs::path& dir) {
  std::ifstream in(dir / "identity.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

int Enroll(int argc, char** argv) {
  if (argc < 5 || argc > 6) return Usage();
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  std::string token;
  std::getline(std::cin, token);
  nlohmann::json body = argc == 6 ? nlohmann::json::parse(argv[5], nullptr, false) : nlohmann::json::object();
  if (!body.is_object()) {
    std::fprintf(stderr, "quorvane_e2e_agent: the enrolment body is no JSON object\n");
    return 2;
  }
  quorvane::testsupport::AgentClient agent({.BaseURL = argv[3], .TrustFile = argv[4], .Dir = dir});
  if (!body.contains("csr")) body["csr"] = agent.NewCSR();
  auto got = agent.Enroll(token, body);
  if (got.Status == 201 &&
      !SaveIdentity(dir, {{"url", argv[3]}, {"trust", argv[4]}, {"id", agent.ID()}, {"secret", agent.Secret()}})) {
    std::fprintf(stderr, "quorvane_e2e_agent: cannot keep the identity in %s\n", dir.c_str());
    return 1;
  }
  return Print(got);
}

int Call(int argc, char** argv) {
  if (argc < 5 || argc > 6) return Usage();
  const fs::path dir = argv[2];
  nlohmann::json identity = LoadIdentity(dir);
  if (!identity.is_object()) {
    std::fprintf(stderr, "quorvane_e2e_agent: %s holds no enrolled agent\n", dir.c_str());
    return 1;
  }
  quorvane::testsupport::AgentClient agent(
      {.BaseURL = identity.value("url", ""), .TrustFile = identity.value("trust", ""), .Dir = dir});
  agent.UseID(identity.value("id", ""));
  agent.UseSecret(identity.value("secret", ""));
  return Print(agent.Call(argv[3], argv[4], argc == 6 ? argv[5] : ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "enroll") return Enroll(argc, argv);
  if (command == "call") return Call(argc, argv);
  return Usage();
}
