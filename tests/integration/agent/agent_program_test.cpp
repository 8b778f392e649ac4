// The built agent against the built server, each a process of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_harness.h"
#include "base/wait_testing.h"
#include "peers/peer.h"

namespace quorvane::agenttest {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string ReadOr(const std::filesystem::path& p) { return base::ReadFile(p).value_or("<missing>"); }

class AgentProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("sqlite3") || !peers::HaveProgram("openssl")) return;
    dir_ = new base::TempDir(base::TempDir::Make("agent-program").value());
    auto s = ServerUnderTest::Start(dir_->Path() / "server");
    if (!s) {
      start_error_ = new std::string(s.error().Message());
      return;
    }
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete start_error_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (start_error_ != nullptr) FAIL() << *start_error_;
    if (server_ == nullptr) GTEST_SKIP() << "sqlite3 or openssl is not installed";
  }

  std::filesystem::path AgentDir(const std::string& name) const { return dir_->Path() / name; }
  std::map<std::string, std::string> SystemStore() const { return {{"SSL_CERT_FILE", server_->PKI().CACert.string()}}; }

  std::optional<AgentRecord> Record(const std::string& id) const {
    auto rows = server_->Agents();
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }

  static inline base::TempDir* dir_ = nullptr;
  static inline ServerUnderTest* server_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

TEST_F(AgentProgramTest, EnrolsOnTheAgentPortBeatsAndRestartsWithoutEnrolling) {
  ASSERT_FALSE(server_->Fingerprint().empty()) << server_->Log();
  auto dir = AgentDir("port-agent");
  AgentConfig cfg{.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()};
  auto agent = AgentUnderTest::Start(dir, cfg).value();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(agent->DataDir() / "agent-id"); }, "the agent enrols"))
      << agent->Log();
  std::string id = ReadOr(agent->DataDir() / "agent-id");
  std::optional<AgentRecord> first;
  ASSERT_TRUE(Eventually(
      [&] {
        first = Record(id);
        return first && !first->LastSeen.empty() && !first->Platform.empty();
      },
      "a heartbeat is recorded"))
      << agent->Log();
  EXPECT_EQ(first->Status, "online");
  EXPECT_EQ(first->Platform, "linux-amd64");
  EXPECT_TRUE(first->Version.starts_with("v")) << first->Version;
  EXPECT_FALSE(first->OSName.empty());
  // At most eight addresses, however the server joins them.
  if (!first->Addresses.empty()) {
    EXPECT_LE(std::count(first->Addresses.begin(), first->Addresses.end(), ',') + 1, 8) << first->Addresses;
  }
  EXPECT_TRUE(first->Capabilities.find("scan") != std::string::npos) << first->Capabilities;
  EXPECT_TRUE(first->Capabilities.ends_with("remove")) << first->Capabilities;

  // Files and the record of how the server was verified.
  EXPECT_EQ(Mode(agent->DataDir()), 0700u);
  for (auto f : {"agent-id", "agent-cert.pem", "agent-key.pem", "agent-ca.pem", "agent-secret", "server-trust"}) {
    EXPECT_EQ(Mode(agent->DataDir() / f), 0600u) << f;
  }
  EXPECT_EQ(ReadOr(agent->DataDir() / "server-trust"), "agent-ca\n" + server_->AgentPortURL() + "\n");
  std::string log = agent->Log();
  EXPECT_NE(log.find("received mTLS client certificate"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(kEnrollToken)), std::string::npos) << "the token stays out of the log";
  EXPECT_EQ(log.find(ReadOr(agent->DataDir() / "agent-secret")), std::string::npos);

  // The next heartbeat moves last-seen on.
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Record(id);
        return r && r->LastSeen != first->LastSeen;
      },
      "a later heartbeat"));

  auto stopped = agent->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->ExitCode, 0) << stopped->Err;
  EXPECT_NE(stopped->Err.find("quorvane-agent stopped"), std::string::npos);

  // A restart takes up the identity: no second record, no enrolment.
  auto again = AgentUnderTest::Start(dir, cfg).value();
  ASSERT_TRUE(Eventually([&] { return again->Log().find("agent enrolled") != std::string::npos; }, "restart"))
      << again->Log();
  auto rows = server_->Agents().value();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const AgentRecord& r) { return r.Hostname == first->Hostname && r.Name == first->Name; }),
            1);
  EXPECT_EQ(again->Log().find("received mTLS client certificate"), std::string::npos);
  auto out = again->Stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 0);
}

// The server's restart command reaches a plain run, which is no service.
TEST_F(AgentProgramTest, RestartFormReachesAPlainRun) {
  auto agent = AgentUnderTest::Start(AgentDir("restart-agent"),
                                     {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()})
                   .value();
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent enrolled") != std::string::npos; }, "enrolment"))
      << agent->Log();
  std::string id = ReadOr(agent->DataDir() / "agent-id");
  auto status = server_->PostForm("/agents/" + id + "/restart");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_LT(*status, 400) << server_->Log();
  ASSERT_TRUE(Eventually(
      [&] {
        return agent->Log().find("the server asked for a restart, but the agent does not run as a service; ignored") !=
               std::string::npos;
      },
      "the restart command"))
      << agent->Log();
  auto out = agent->Stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 0);
}

TEST_F(AgentProgramTest, ScanFormUploadsTheInventory) {
  auto agent = AgentUnderTest::Start(AgentDir("scan-agent"), {.ServerURL = server_->AgentPortURL(),
                                                               .Fingerprint = server_->Fingerprint(),
                                                               .Extra = "  scan_interval: off\n"})
                   .value();
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent enrolled") != std::string::npos; }, "enrolment"))
      << agent->Log();
  std::string id = ReadOr(agent->DataDir() / "agent-id");
  ASSERT_TRUE(Eventually([&] { return Record(id) && Record(id)->Capabilities.find("nginx") != std::string::npos; },
                         "the first heartbeat"));
  EXPECT_EQ(Record(id)->Capabilities,
            "apache,apache-ssh,file,fortigate,gitea,haproxy,nginx,nginx-ssh,pfx,script,service,ssh,template,tomcat,"
            "traefik,truststore,webhook,http01-webroot,scan,remove")
      << "the Linux targets, sorted, then the agent's own words";
  EXPECT_EQ(server_->Inventory(id).value_or("x"), "\n") << "runs only on request";

  auto status = server_->PostForm("/agents/" + id + "/scan");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_LT(*status, 400) << server_->Log();
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("scan result sent") != std::string::npos; }, "the upload"))
      << agent->Log();
  auto stored = server_->Inventory(id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_NE(stored->find("\"scanned_at\""), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\"platform\""), std::string::npos) << *stored;
  // The challenge poll waits on the server's long poll without failing.
  EXPECT_EQ(agent->Log().find("collecting http-01 challenges failed"), std::string::npos) << agent->Log();
  auto out = agent->Stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 0);
}

TEST_F(AgentProgramTest, StartFailures) {
  const struct {
    std::string name;
    AgentConfig cfg;
    bool system_store;
    std::string want;
  } kCases[] = {
      {"wrong token",
       {.ServerURL = server_->AgentPortURL(), .EnrollToken = "wrong", .Fingerprint = server_->Fingerprint()}, false,
       "error: enroll: server returned 401: "},
      {"agent CA chain without fingerprint", {.ServerURL = server_->AgentPortURL()}, true,
       "(issuer \"Quorvane Agent CA\", last certificate in its chain " + server_->Fingerprint() +
           "): if this is the agent CA of your Quorvane server, set agent.server_ca_fingerprint"},
      {"store-trusted main listener with fingerprint on first enrolment",
       {.ServerURL = server_->MainURL(), .Fingerprint = server_->Fingerprint()}, true,
       "remove agent.server_ca_fingerprint from agent.yaml"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto agent = AgentUnderTest::Start(AgentDir("failing-" + std::to_string(n++)), c.cfg,
                                       c.system_store ? SystemStore() : std::map<std::string, std::string>{})
                     .value();
    auto out = agent->Wait();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->ExitCode, 1);
    EXPECT_NE(out->Err.find(c.want), std::string::npos) << out->Err;
    EXPECT_EQ(out->Err.find(std::string(kEnrollToken)), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(agent->DataDir() / "agent-id"));
  }
}

TEST_F(AgentProgramTest, SystemStoreOnTheMainListener) {
  auto dir = AgentDir("main-agent");
  auto agent = AgentUnderTest::Start(dir, {.ServerURL = server_->MainURL() + "/"}, SystemStore()).value();
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent enrolled") != std::string::npos; }, "enrolment"))
      << agent->Log();
  EXPECT_EQ(ReadOr(agent->DataDir() / "server-trust"), "system\n" + server_->MainURL() + "\n");
  auto out = agent->Stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 0) << out->Err;
}

// A listening socket of the test's own stands in for the server: an idle
// agent never connects to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }
  bool Connected() const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(AgentProgramTest, IdlesWithoutConnecting) {
  Listener listener;
  const std::string addr = "127.0.0.1:" + std::to_string(listener.Port());
  const struct {
    std::string name;
    AgentConfig cfg;
    std::string reason;
  } kCases[] = {
      {"no token", {.ServerURL = "https://" + addr, .EnrollToken = ""},
       "not enrolled yet and no enroll_token configured"},
      {"plain http", {.ServerURL = "http://" + addr}, "server_url uses plain http://; agents need HTTPS"},
      {"no server", {.ServerURL = ""}, "no server_url configured"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto agent = AgentUnderTest::Start(AgentDir("idle-" + std::to_string(n++)), c.cfg).value();
    ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent will idle until configured") != std::string::npos; },
                           "the agent idles"))
        << agent->Log();
    EXPECT_NE(agent->Log().find(c.reason), std::string::npos);
    auto out = agent->Stop();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ExitCode, 0);
    EXPECT_NE(out->Err.find("quorvane-agent stopped"), std::string::npos);
    EXPECT_FALSE(listener.Connected());
  }
}

// An agent pinned to its agent CA meets a TLS-inspecting proxy whose CA the
// system store trusts: it refuses the connection, and the server sees nothing.
TEST_F(AgentProgramTest, PinnedAgentRefusesInspection) {
  if (!peers::HaveProgram("mitmdump")) GTEST_SKIP() << "mitmproxy is not installed";
  auto enrolled = AgentDir("pinned-source");
  {
    auto agent = AgentUnderTest::Start(enrolled, {.ServerURL = server_->AgentPortURL(),
                                                  .Fingerprint = server_->Fingerprint()})
                     .value();
    ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent enrolled") != std::string::npos; }, "enrolment"))
        << agent->Log();
    ASSERT_TRUE(agent->Stop());
  }
  std::string id = ReadOr(enrolled / "agent-data" / "agent-id");
  const struct {
    std::string name, subject, want;
  } kCases[] = {
      {"vendor in the CA's names", "/CN=FortiGate CA/O=Fortinet",
       "TLS inspection by Fortinet FortiGate detected: the connection to 127.0.0.1 is re-signed with"},
      {"no known vendor", "/CN=Corp Proxy CA/O=Corp",
       "Corp Proxy CA\\\", which this system's certificate store trusts, but this agent accepts only the agent CA of "
       "its Quorvane server"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto proxy = InspectingProxy::Start(AgentDir("mitm-" + std::to_string(n)), server_->AgentPortURL(), c.subject);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    auto dir = AgentDir("pinned-" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    std::filesystem::copy(enrolled / "agent-data", dir / "agent-data", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(base::WriteFileAtomic(dir / "agent-data" / "server-trust", "agent-ca\n" + (*proxy)->URL() + "\n",
                                      base::FileMode::OwnerOnly));
    std::string seen_before = Record(id).value_or(AgentRecord{}).LastSeen;
    auto agent = AgentUnderTest::Start(dir, {.ServerURL = (*proxy)->URL()}, {{"SSL_CERT_FILE", (*proxy)->CACert().string()}})
                     .value();
    ASSERT_TRUE(Eventually([&] { return agent->Log().find("heartbeat failed") != std::string::npos; }, "refusal"))
        << agent->Log();
    std::string log = agent->Log();
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    if (c.name == "no known vendor") {
      EXPECT_NE(log.find("Only if the server was moved on purpose: delete "), std::string::npos) << log;
    }
    EXPECT_EQ(Record(id).value_or(AgentRecord{}).LastSeen, seen_before) << "the server saw no heartbeat";
    EXPECT_EQ((*proxy)->Log().find("/heartbeat"), std::string::npos) << (*proxy)->Log();
    auto out = agent->Stop();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ExitCode, 0);
  }
}

}  // namespace
}  // namespace quorvane::agenttest
