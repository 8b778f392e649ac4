#pragma once

// The built quorvane-server and quorvane-agent in a temporary folder: the
// server with an HTTPS main listener (a certificate of a test CA), its agent
// port on a free loopback port and an enrolment token; agents with their own
// agent.yaml. Reads the server's records from its database.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "httpd/pki_testing.h"
#include "server_program.h"

namespace quorvane::agenttest {

inline std::string AgentProgram() { return QV_AGENT_PROGRAM; }
#ifdef QV_SESSION_TOOL
inline std::string SessionTool() { return QV_SESSION_TOOL; }
#else
inline std::string SessionTool() { return ""; }
#endif

inline constexpr std::string_view kEnrollToken = "agent-test-enrol-token-0123456789";

// One row of the server's agents table, as the agent pages read it.
struct AgentRecord {
  std::string ID, Name, Status, Hostname, Capabilities, LastSeen, Version, Platform, Addresses, OSName;
  std::string RemoveRequestedAt, RemoveError;
};

// What a test adds to the server's start.
struct ServerExtras {
  std::string ServerLines;                 // more lines of the server section, indented
  std::map<std::string, std::string> Env;  // more environment (SSL_CERT_FILE for an ACME CA)
  std::string Program;                     // another server program than the build's quorvane-server
};

class ServerUnderTest {
 public:
  // Starts the server and waits until both listeners answer.
  static Result<std::unique_ptr<ServerUnderTest>> Start(const std::filesystem::path& dir,
                                                        const ServerExtras& extras = {});
  // Stops the server and starts it again on the same ports, data and
  // certificates, with another enrolment token.
  Result<void> Restart(std::string_view enroll_token);
  ~ServerUnderTest();

  std::string MainURL() const;
  std::string AgentPortURL() const;
  // The agent CA's fingerprint as the server logs it.
  const std::string& Fingerprint() const { return fingerprint_; }
  // The test CA that issued the main listener's certificate.
  const httpd::TestPKI& PKI() const { return pki_; }
  int AgentPort() const { return agent_port_; }
  int MainPort() const { return main_port_; }
  std::filesystem::path DataDir() const { return dir_ / "server-data"; }
  std::string Log() const { return running_->Err(); }

  // The agents table, read while the server runs.
  Result<std::vector<AgentRecord>> Agents() const;
  // The stored discovery report of an agent; empty before its first upload.
  Result<std::string> Inventory(const std::string& agent_id) const;

  // Posts a form of the web interface on the main listener, signed in as an
  // administrator through the session tool, with its CSRF token; returns
  // the status.
  Result<int> PostForm(const std::string& path, const std::string& form = "") const;
  // Fetches a page of the web interface the same way into a file; returns
  // the status.
  Result<int> GetFile(const std::string& path, const std::filesystem::path& out) const;
  // As GetFile, asking for the page in lang ("en", "de").
  Result<int> GetFileIn(const std::string& path, const std::filesystem::path& out, std::string_view lang) const;

 private:
  // An administrator's session: the cookie header file and the CSRF token.
  Result<std::pair<std::filesystem::path, std::string>> adminSession() const;
  ServerUnderTest(std::filesystem::path dir, httpd::TestPKI pki) : dir_(std::move(dir)), pki_(std::move(pki)) {}
  // Starts the program on server.yaml and waits until both listeners answer.
  Result<void> launch();

  std::filesystem::path dir_;
  httpd::TestPKI pki_;
  int main_port_ = 0;
  int agent_port_ = 0;
  std::string fingerprint_;
  std::string token_;
  std::map<std::string, std::string> env_;  // more environment of every start
  std::string program_ = servertest::ServerProgram();
  std::optional<servertest::Running> running_;
};

// A self-signed P-256 certificate made with openssl in dir and imported into
// the server as an administrator would; the server's ID for it and the PEMs.
struct ImportedCertificate {
  std::string ID, CertPEM, KeyPEM;
};
Result<ImportedCertificate> ImportTestCertificate(const ServerUnderTest& server, const std::filesystem::path& dir,
                                                  const std::string& common_name);

// A certificate for common_name (RSA, the name as its SAN) issued by a
// self-signed CA made in dir, imported with that chain and its key; the
// CA's PEM is left in dir as ca.pem.
Result<ImportedCertificate> ImportChainedTestCertificate(const ServerUnderTest& server,
                                                         const std::filesystem::path& dir,
                                                         const std::string& common_name);

// Adds a deployment task of type with its JSON config for the agent on the
// certificate's page and waits until the agent reports it done; the error
// names the task's last error.
Result<void> DeployThroughAgent(const ServerUnderTest& server, const std::string& cert_id, const std::string& type,
                                const std::string& agent_id, const std::string& config);

// Adds the task as DeployThroughAgent does and waits for the agent's first
// report of it, success or failure: the error the server recorded for the
// task, empty when it was deployed.
Result<std::string> ReportedThroughAgent(const ServerUnderTest& server, const std::string& cert_id,
                                         const std::string& type, const std::string& agent_id,
                                         const std::string& config);

// Adds the task as DeployThroughAgent does and returns its ID at once, so
// that many tasks, several of one type among them, run side by side.
Result<std::string> AddAgentTask(const ServerUnderTest& server, const std::string& cert_id, const std::string& type,
                                 const std::string& agent_id, const std::string& config);

// What the server recorded for a task once the agent has reported it: the
// error, empty when it was deployed. Fails when no report comes in time.
Result<std::string> TaskReported(const ServerUnderTest& server, const std::string& task_id);

// Creates a certificate through the management API (create is the JSON
// body) with the server's api_token and waits for its issuance; its ID once
// it is active, else the error names the last state.
Result<std::string> IssueThroughAPI(const ServerUnderTest& server, std::string_view api_token,
                                    const std::string& create);

// Whether the PEM key file holds the key of the PEM certificate file.
Result<bool> KeyMatchesCertificate(const std::filesystem::path& key, const std::filesystem::path& cert);

// The agent's configuration, written as agent.yaml in its folder.
struct AgentConfig {
  std::string ServerURL;
  std::string EnrollToken = std::string(kEnrollToken);
  std::string Fingerprint;
  std::string PollInterval = "1s";
  std::string Extra;  // more lines of the agent section
};

class AgentUnderTest {
 public:
  // Writes agent.yaml into dir and starts the agent there; env is added to
  // its environment (SSL_CERT_FILE for the system store). command is what
  // runs the agent, its arguments following (empty: the built program; an
  // emulator and another platform's build for the cross builds).
  static Result<std::unique_ptr<AgentUnderTest>> Start(const std::filesystem::path& dir, const AgentConfig& cfg,
                                                       std::map<std::string, std::string> env = {},
                                                       std::vector<std::string> command = {});

  std::filesystem::path DataDir() const { return dir_ / "agent-data"; }
  std::string Log() const { return running_->Err(); }
  int Pid() const { return running_->Pid(); }
  // Waits for the end (at most limit).
  Result<servertest::Outcome> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, then Wait.
  Result<servertest::Outcome> Stop();

 private:
  AgentUnderTest(std::filesystem::path dir, servertest::Running r) : dir_(std::move(dir)), running_(std::move(r)) {}
  std::filesystem::path dir_;
  std::optional<servertest::Running> running_;
};

// The agent's record once it has enrolled (its ID in agent-id of its data
// folder) and its first heartbeat with a platform is recorded; the error
// carries the agent's log.
Result<AgentRecord> EnrolledAgent(const ServerUnderTest& server, const AgentUnderTest& agent);

// mitmdump in reverse mode before upstream, re-signing with a CA of the
// test's making named ca_subject ("/CN=.../O=...").
class InspectingProxy {
 public:
  static Result<std::unique_ptr<InspectingProxy>> Start(const std::filesystem::path& dir, const std::string& upstream,
                                                        const std::string& ca_subject);
  std::string URL() const;
  // The proxy's CA certificate, to trust as the system store.
  std::filesystem::path CACert() const { return dir_ / "ca.crt"; }
  std::string Log() const { return running_->Err() + running_->Out(); }

 private:
  InspectingProxy(std::filesystem::path dir, int port) : dir_(std::move(dir)), port_(port) {}
  std::filesystem::path dir_;
  int port_;
  std::optional<servertest::Running> running_;
};

}  // namespace quorvane::agenttest
