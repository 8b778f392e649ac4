#include "agent_harness.h"

#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/wait_testing.h"
#include "httpd/values.h"
#include "peers/http_client.h"
#include "peers/peer.h"

namespace quorvane::agenttest {
namespace {

using namespace std::chrono_literals;

// A password is set, so no first-run setup stands in the way; nobody signs in with it.
constexpr std::string_view kAdminHash =
    "$argon2id$v=19$m=65536,t=2,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The value of key=value in a log line (logfmt, quoted or not).
std::string LogValue(std::string_view log, std::string_view key) {
  auto at = log.find(std::string(key) + "=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = log.substr(at + key.size() + 1);
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find_first_of(" \n")));
}

}  // namespace

Result<std::unique_ptr<ServerUnderTest>> ServerUnderTest::Start(const std::filesystem::path& dir,
                                                                const ServerExtras& extras) {
  std::filesystem::create_directories(dir / "pki");
  QV_ASSIGN_OR_RETURN(auto pki, httpd::TestPKI::Make(dir / "pki"));
  std::unique_ptr<ServerUnderTest> s(new ServerUnderTest(dir, pki));
  s->main_port_ = peers::FreePort();
  s->agent_port_ = peers::FreePort();
  std::filesystem::create_directories(s->DataDir());
  std::string config = fmt::format(
      "server:\n  http_addr: \"127.0.0.1:{}\"\n  data_dir: {}\n  tls_cert: {}\n  tls_key: {}\n{}"
      "database:\n  dsn: {}\nauth:\n  local_admin_password_hash: \"{}\"\n"
      "agent:\n  listen_addr: \"127.0.0.1:{}\"\n  enroll_token: \"{}\"\n",
      s->main_port_, Quoted(s->DataDir().string()), Quoted(pki.ServerCertA.string()),
      Quoted(pki.ServerKeyA.string()), extras.ServerLines, Quoted((s->DataDir() / "quorvane.db").string()), kAdminHash, s->agent_port_,
      kEnrollToken);
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / "server.yaml", config, base::FileMode::OwnerOnly));
  s->token_ = std::string(kEnrollToken);
  s->env_ = extras.Env;
  if (!extras.Program.empty()) s->program_ = extras.Program;
  QV_RETURN_IF_ERROR(s->launch());
  return s;
}

Result<void> ServerUnderTest::Restart(std::string_view enroll_token) {
  ::kill(running_->Pid(), SIGTERM);
  QV_ASSIGN_OR_RETURN(auto ended, running_->Wait(30s));
  (void)ended;
  running_.reset();
  // The server has written its master key into the file: only the token changes.
  auto config_path = dir_ / "server.yaml";
  QV_ASSIGN_OR_RETURN(std::string config, base::ReadFile(config_path));
  const std::string from = "enroll_token: " + Quoted(token_), to = "enroll_token: " + Quoted(std::string(enroll_token));
  auto at = config.find(from);
  if (at == std::string::npos) return Error("no enroll_token line in " + config_path.string());
  config.replace(at, from.size(), to);
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(config_path, config, base::FileMode::OwnerOnly));
  token_ = std::string(enroll_token);
  return launch();
}

Result<void> ServerUnderTest::launch() {
  auto config_path = dir_ / "server.yaml";
  QV_ASSIGN_OR_RETURN(auto running, servertest::Running::Start(
                                        {.Args = {"-config", config_path.string(), "-no-tui"},
                                         .Env = env_,
                                         .Dir = dir_,
                                         .Program = program_}));
  running_.emplace(std::move(running));
  bool up = servertest::WaitUntil(
      [&] {
        std::string err = running_->Err();
        return err.find("error: ") != std::string::npos ||
               (err.find("agent port listening") != std::string::npos &&
                err.find("http server listening") != std::string::npos);
      },
      60s);
  std::string log = running_->Err();
  if (!up || log.find("error: ") != std::string::npos) return Error("the server did not start: " + log);
  fingerprint_ = LogValue(log.substr(log.find("agent port listening")), "ca_fingerprint");
  if (!peers::WaitTCP(agent_port_) || !peers::WaitTCP(main_port_)) {
    return Error("the server's listeners do not answer: " + log);
  }
  return Ok();
}

ServerUnderTest::~ServerUnderTest() {
  if (running_) {
    ::kill(running_->Pid(), SIGTERM);
    (void)running_->Wait(30s);
  }
}

std::string ServerUnderTest::MainURL() const { return fmt::format("https://127.0.0.1:{}", main_port_); }
std::string ServerUnderTest::AgentPortURL() const { return fmt::format("https://127.0.0.1:{}", agent_port_); }

Result<std::string> ServerUnderTest::Inventory(const std::string& agent_id) const {
  // The ID goes into the statement: only the server's own ID alphabet.
  if (agent_id.empty() || agent_id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
    return Error("unexpected agent ID " + agent_id);
  }
  return peers::RunTool({"sqlite3", "-readonly", (DataDir() / "quorvane.db").string(),
                         "SELECT inventory FROM agents WHERE id = '" + agent_id + "'"});
}

Result<std::vector<AgentRecord>> ServerUnderTest::Agents() const {
  QV_ASSIGN_OR_RETURN(
      std::string out,
      peers::RunTool({"sqlite3", "-readonly", "-separator", "\x1f", "-newline", "\x1e",
                      (DataDir() / "quorvane.db").string(),
                      "SELECT id, name, status, hostname, capabilities, COALESCE(last_seen_at, ''), version, platform, "
                      "addresses, os_name, COALESCE(remove_requested_at, ''), COALESCE(remove_error, '') FROM agents "
                      "ORDER BY created_at"}));
  std::vector<AgentRecord> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\x1e', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (line.empty() || line == "\n") continue;
    std::vector<std::string> f;
    std::size_t p = 0;
    while (true) {
      auto q = line.find('\x1f', p);
      f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    if (f.size() != 12) return Error("unexpected row: " + line);
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
  }
  return rows;
}

Result<std::pair<std::filesystem::path, std::string>> ServerUnderTest::adminSession() const {
  QV_ASSIGN_OR_RETURN(std::string made,
                      peers::RunTool({SessionTool(), (DataDir() / "quorvane.db").string(), "admin", "admin"}));
  std::string token, csrf;
  for (auto line : base::Split(made, "\n")) {
    if (line.starts_with("token ")) token = std::string(line.substr(6));
    if (line.starts_with("csrf ")) csrf = std::string(line.substr(5));
  }
  if (token.empty() || csrf.empty()) return Error("session tool: " + made);
  // The cookie goes in a header file, not on curl's command line.
  auto header = dir_ / "cookie.h";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(
      header, "Cookie: __Host-quorvane_session=" + token + "; quorvane_session=" + token + "\n", base::FileMode::OwnerOnly));
  return std::pair(header, csrf);
}

Result<int> ServerUnderTest::PostForm(const std::string& path, const std::string& form) const {
  QV_ASSIGN_OR_RETURN(auto session, adminSession());
  std::string body = "csrf_token=" + session.second + (form.empty() ? "" : "&" + form);
  QV_ASSIGN_OR_RETURN(std::string status,
                      peers::RunTool({"curl", "-s", "--noproxy", "*", "--cacert", pki_.CACert.string(), "-o", "/dev/null",
                                      "-w", "%{http_code}", "-H", "@" + session.first.string(), "-H",
                                      "Origin: " + MainURL(), "--data", body, MainURL() + path}));
  return std::atoi(status.c_str());
}

Result<int> ServerUnderTest::GetFile(const std::string& path, const std::filesystem::path& out) const {
  return GetFileIn(path, out, "");
}

Result<int> ServerUnderTest::GetFileIn(const std::string& path, const std::filesystem::path& out,
                                       std::string_view lang) const {
  QV_ASSIGN_OR_RETURN(auto session, adminSession());
  std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "--cacert", pki_.CACert.string(), "-o",
                                   out.string(), "-w", "%{http_code}", "-H", "@" + session.first.string()};
  if (!lang.empty()) args.insert(args.end(), {"-H", "Accept-Language: " + std::string(lang)});
  args.push_back(MainURL() + path);
  QV_ASSIGN_OR_RETURN(std::string status, peers::RunTool(args));
  return std::atoi(status.c_str());
}

Result<std::unique_ptr<AgentUnderTest>> AgentUnderTest::Start(const std::filesystem::path& dir, const AgentConfig& cfg,
                                                              std::map<std::string, std::string> env,
                                                              std::vector<std::string> command) {
  std::filesystem::create_directories(dir);
  std::string yaml = fmt::format("agent:\n  server_url: {}\n  enroll_token: {}\n  poll_interval: {}\n", Quoted(cfg.ServerURL),
                                 Quoted(cfg.EnrollToken), Quoted(cfg.PollInterval));
  if (!cfg.Fingerprint.empty()) yaml += "  server_ca_fingerprint: " + Quoted(cfg.Fingerprint) + "\n";
  yaml += cfg.Extra;
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / "agent.yaml", yaml, base::FileMode::OwnerOnly));
  if (command.empty()) command.push_back(AgentProgram());
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.insert(args.end(), {"-config", (dir / "agent.yaml").string()});
  QV_ASSIGN_OR_RETURN(auto running, servertest::Running::Start({.Args = std::move(args),
                                                               .Env = std::move(env),
                                                               .Dir = dir,
                                                               .Program = command.front()}));
  return std::unique_ptr<AgentUnderTest>(new AgentUnderTest(dir, std::move(running)));
}

Result<servertest::Outcome> AgentUnderTest::Wait(std::chrono::milliseconds limit) { return running_->Wait(limit); }

Result<servertest::Outcome> AgentUnderTest::Stop() {
  ::kill(running_->Pid(), SIGTERM);
  return running_->Wait(60s);
}

Result<std::unique_ptr<InspectingProxy>> InspectingProxy::Start(const std::filesystem::path& dir,
                                                                const std::string& upstream,
                                                                const std::string& ca_subject) {
  std::filesystem::create_directories(dir);
  QV_ASSIGN_OR_RETURN(std::string made, peers::RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                                     "-out", "ca.crt", "-days", "30", "-subj", ca_subject, "-addext",
                                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                                    dir));
  (void)made;
  QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(dir / "ca.key"));
  QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(dir / "ca.crt"));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / "mitmproxy-ca.pem", key + cert, base::FileMode::OwnerOnly));
  std::unique_ptr<InspectingProxy> p(new InspectingProxy(dir, peers::FreePort()));
  QV_ASSIGN_OR_RETURN(auto running,
                      servertest::Running::Start({.Args = {"--mode", "reverse:" + upstream, "--listen-host", "127.0.0.1",
                                                           "--listen-port", std::to_string(p->port_), "--set",
                                                           "confdir=" + dir.string(), "--ssl-insecure"},
                                                  .Env = {{"HOME", dir.string()}, {"PYTHONUNBUFFERED", "1"}},
                                                  .Dir = dir,
                                                  .Program = "/usr/bin/mitmdump"}));
  p->running_.emplace(std::move(running));
  if (!peers::WaitTCP(p->port_, 60s)) {
    return Error("mitmdump did not start: " + p->Log());
  }
  return p;
}

namespace {

// One value the server's database gives for sql; empty when none.
std::string QueryOne(const ServerUnderTest& server, const std::string& sql) {
  return std::string(base::TrimSpace(
      peers::RunTool({"sqlite3", "-readonly", (server.DataDir() / "quorvane.db").string(), sql}).value_or("")));
}

// IDs of the server's own alphabet go into the statements below.
bool ServerID(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
}

}  // namespace

namespace {

// The PEM blocks imported as an administrator would; the new certificate's ID.
Result<std::string> postImport(const ServerUnderTest& server, const std::string& pem) {
  QV_ASSIGN_OR_RETURN(int status, server.PostForm("/certificates/import", "pem=" + httpd::QueryEscape(pem)));
  if (status != 303) return Error(fmt::format("import answered {}: {}", status, server.Log()));
  std::string id = QueryOne(server, "SELECT id FROM certificates ORDER BY rowid DESC LIMIT 1");
  if (!ServerID(id)) return Error("no imported certificate: " + server.Log());
  return id;
}

}  // namespace

Result<ImportedCertificate> ImportTestCertificate(const ServerUnderTest& server, const std::filesystem::path& dir,
                                                  const std::string& common_name) {
  std::filesystem::create_directories(dir);
  QV_ASSIGN_OR_RETURN(std::string made,
                      peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-subj", "/CN=" + common_name, "-days", "30", "-keyout",
                                      (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()}));
  (void)made;
  ImportedCertificate out;
  QV_ASSIGN_OR_RETURN(out.CertPEM, base::ReadFile(dir / "cert.pem"));
  QV_ASSIGN_OR_RETURN(out.KeyPEM, base::ReadFile(dir / "key.pem"));
  QV_ASSIGN_OR_RETURN(out.ID, postImport(server, out.CertPEM + out.KeyPEM));
  return out;
}

Result<ImportedCertificate> ImportChainedTestCertificate(const ServerUnderTest& server,
                                                         const std::filesystem::path& dir,
                                                         const std::string& common_name) {
  std::filesystem::create_directories(dir);
  const auto at = [&](const char* name) { return (dir / name).string(); };
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=Quorvane Test Issuing CA", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", at("ca.key"), "-out", at("ca.pem")},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + common_name, "-addext",
       "subjectAltName=DNS:" + common_name, "-keyout", at("key.pem"), "-out", at("leaf.csr")},
      {"openssl", "x509", "-req", "-in", at("leaf.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
       "-CAcreateserial", "-days", "30", "-copy_extensions", "copyall", "-out", at("cert.pem")},
  };
  for (const auto& step : steps) QV_RETURN_IF_ERROR(peers::RunTool(step));
  ImportedCertificate out;
  QV_ASSIGN_OR_RETURN(out.CertPEM, base::ReadFile(dir / "cert.pem"));
  QV_ASSIGN_OR_RETURN(out.KeyPEM, base::ReadFile(dir / "key.pem"));
  QV_ASSIGN_OR_RETURN(std::string ca, base::ReadFile(dir / "ca.pem"));
  QV_ASSIGN_OR_RETURN(out.ID, postImport(server, out.CertPEM + ca + out.KeyPEM));
  return out;
}

namespace {

// The task added on the certificate's page, as an administrator would.
Result<void> addAgentTask(const ServerUnderTest& server, const std::string& cert_id, const std::string& type,
                          const std::string& agent_id, const std::string& config) {
  if (!ServerID(cert_id)) return Error("unexpected certificate ID " + cert_id);
  QV_ASSIGN_OR_RETURN(int status, server.PostForm("/certificates/" + cert_id + "/tasks",
                                                  "type=" + httpd::QueryEscape(type) + "&agent_id=" +
                                                      httpd::QueryEscape(agent_id) + "&config=" + httpd::QueryEscape(config)));
  if (status != 303) return Error(fmt::format("adding the task answered {}: {}", status, server.Log()));
  return Ok();
}

}  // namespace

Result<std::string> AddAgentTask(const ServerUnderTest& server, const std::string& cert_id, const std::string& type,
                                 const std::string& agent_id, const std::string& config) {
  QV_RETURN_IF_ERROR(addAgentTask(server, cert_id, type, agent_id, config));
  std::string id = QueryOne(server, "SELECT id FROM deployment_tasks WHERE certificate_id = '" + cert_id +
                                        "' ORDER BY rowid DESC LIMIT 1");
  if (!ServerID(id)) return Error("no task was added: " + server.Log());
  return id;
}

Result<std::string> TaskReported(const ServerUnderTest& server, const std::string& task_id) {
  if (!ServerID(task_id)) return Error("unexpected task ID " + task_id);
  const std::string task = " FROM deployment_tasks WHERE id = '" + task_id + "'";
  if (!base::testing::Eventually(
          [&] { return QueryOne(server, "SELECT COUNT(*)" + task + " AND last_deploy_at IS NOT NULL") == "1"; },
          "the agent reports the deployment")) {
    return Error("the task was not reported: " + server.Log());
  }
  return QueryOne(server, "SELECT last_deploy_error" + task);
}

Result<void> DeployThroughAgent(const ServerUnderTest& server, const std::string& cert_id, const std::string& type,
                                const std::string& agent_id, const std::string& config) {
  QV_RETURN_IF_ERROR(addAgentTask(server, cert_id, type, agent_id, config));
  const std::string done = "SELECT COUNT(*) FROM deployment_tasks WHERE certificate_id = '" + cert_id +
                           "' AND last_deploy_at IS NOT NULL AND last_deploy_error = ''";
  if (!base::testing::Eventually([&] { return QueryOne(server, done) == "1"; }, "the agent reports the deployment")) {
    return Error("the task was not reported done; its last error: " +
                 QueryOne(server, "SELECT last_deploy_error FROM deployment_tasks WHERE certificate_id = '" + cert_id + "'"));
  }
  return Ok();
}

Result<std::string> ReportedThroughAgent(const ServerUnderTest& server, const std::string& cert_id,
                                         const std::string& type, const std::string& agent_id,
                                         const std::string& config) {
  if (!ServerID(agent_id)) return Error("unexpected agent ID " + agent_id);
  QV_RETURN_IF_ERROR(addAgentTask(server, cert_id, type, agent_id, config));
  // The IDs are checked and the type is the test's own: the query holds no outside text.
  const std::string task = " FROM deployment_tasks WHERE certificate_id = '" + cert_id + "' AND agent_id = '" +
                           agent_id + "' AND type = '" + type + "'";
  if (!base::testing::Eventually(
          [&] { return QueryOne(server, "SELECT COUNT(*)" + task + " AND last_deploy_at IS NOT NULL") == "1"; },
          "the agent reports the deployment")) {
    return Error("the task was not reported: " + server.Log());
  }
  return QueryOne(server, "SELECT last_deploy_error" + task);
}

Result<std::string> IssueThroughAPI(const ServerUnderTest& server, std::string_view api_token,
                                    const std::string& create) {
  auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
    return peers::Fetch({.Method = method,
                         .URL = server.MainURL() + path,
                         .Body = body,
                         .ContentType = body.empty() ? "" : "application/json",
                         .Headers = {"Authorization: Bearer " + std::string(api_token)},
                         .CAFile = server.PKI().CACert.string()});
  };
  QV_ASSIGN_OR_RETURN(auto created, api("POST", "/api/v1/certificates", create));
  if (created.Status != 201) return Error(fmt::format("create answered {}: {}", created.Status, created.Body));
  const std::string cert_id = nlohmann::json::parse(created.Body, nullptr, false).value("id", "");
  if (!ServerID(cert_id)) return Error("unexpected certificate ID in " + created.Body);
  nlohmann::json state;
  const bool ended = base::testing::Eventually(
      [&] {
        auto got = api("GET", "/api/v1/certificates/" + cert_id, "");
        if (!got || got->Status != 200) return false;
        state = nlohmann::json::parse(got->Body, nullptr, false);
        return state.value("status", "") == "active" || state.value("status", "") == "error";
      },
      "the certificate is issued");
  if (!ended || state.value("status", "") != "active") {
    return Error("the certificate was not issued: " + state.dump() + "\n" + server.Log());
  }
  return cert_id;
}

Result<bool> KeyMatchesCertificate(const std::filesystem::path& key, const std::filesystem::path& cert) {
  QV_ASSIGN_OR_RETURN(std::string of_key, peers::RunTool({"openssl", "pkey", "-in", key.string(), "-pubout"}));
  QV_ASSIGN_OR_RETURN(std::string of_cert, peers::RunTool({"openssl", "x509", "-in", cert.string(), "-noout", "-pubkey"}));
  return of_key == of_cert;
}

Result<AgentRecord> EnrolledAgent(const ServerUnderTest& server, const AgentUnderTest& agent) {
  const auto id_file = agent.DataDir() / "agent-id";
  if (!base::testing::Eventually([&] { return std::filesystem::exists(id_file); }, "the agent enrols")) {
    return Error("the agent did not enrol: " + agent.Log());
  }
  const std::string agent_id(base::TrimSpace(base::ReadFile(id_file).value_or("")));
  std::optional<AgentRecord> record;
  auto beat = [&] {
    for (const auto& r : server.Agents().value_or(std::vector<AgentRecord>{})) {
      if (r.ID == agent_id && !r.LastSeen.empty() && !r.Platform.empty()) record = r;
    }
    return record.has_value();
  };
  if (!base::testing::Eventually(beat, "a heartbeat is recorded")) return Error("no heartbeat: " + agent.Log());
  return *record;
}

std::string InspectingProxy::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }

}  // namespace quorvane::agenttest
