#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/admin.h"
#include "config/config.h"
#include "config/files_testing.h"
#include "config/settings.h"
#include "config/writer.h"

namespace quorvane::config {
namespace {

constexpr int kRounds = 200;

constexpr std::string_view kStart =
    "# quorvane test configuration\n"
    "server:\n"
    "  http_addr: \"127.0.0.1:8443\"  # web port\n"
    "  master_key: \"\"\n"
    "# the directory\n"
    "auth:\n"
    "  local_admin_user: admin\n";

// One writer per thread, each changing keys no other thread changes; round
// i writes the value of i, so the last round's value is what must remain.
struct Writer {
  std::string_view name;
  std::function<Result<void>(const std::string& path, int round)> write;
};

Result<void> Settings(const std::string& path, const std::string& key, const std::string& value) {
  auto r = SaveSettings(path, {{key, value}}, {});
  if (!r) return std::move(r).error();
  return Ok();
}

TEST_F(ConfigFilesTest, WritersFromSixteenThreadsAllLand) {
  auto path = Write("config.yaml", kStart);
  std::string last_key;  // written by the master key thread's last round

  const std::vector<Writer> writers = {
      {"http addr", [](auto& p, int i) { return SaveHTTPAddr(p, "127.0.0.1:" + std::to_string(10000 + i)); }},
      {"resolvers", [](auto& p, int i) { return SaveDNSResolvers(p, {"10.0.0." + std::to_string(i % 250 + 1) + ":53"}); }},
      {"proxy url", [](auto& p, int i) { return SaveProxyURL(p, "http://proxy" + std::to_string(i) + ".corp:3128"); }},
      {"no proxy", [](auto& p, int i) { return SaveProxyExceptions(p, {"host" + std::to_string(i) + ".corp"}); }},
      {"tls", [](auto& p, int i) {
         auto n = std::to_string(i);
         return SaveTLS(p, "/tls/cert" + n + ".pem", "/tls/key" + n + ".pem");
       }},
      {"admin hash", [](auto& p, int i) { return SaveLocalAdminHash(p, "hash" + std::to_string(i)); }},
      {"master key", [&last_key](auto& p, int) -> Result<void> {
         Config cfg;
         QV_ASSIGN_OR_RETURN(auto r, EnsureMasterKey(p, cfg));
         last_key = cfg.Server.MasterKey;
         return Ok();
       }},
      {"deploy retries", [](auto& p, int i) { return Settings(p, "server.deploy_retries", std::to_string(i)); }},
      {"data dir", [](auto& p, int i) { return Settings(p, "server.data_dir", "/data/" + std::to_string(i)); }},
      {"dsn", [](auto& p, int i) { return Settings(p, "database.dsn", "db" + std::to_string(i) + ".sqlite"); }},
      {"session ttl", [](auto& p, int i) { return Settings(p, "auth.session_ttl", std::to_string(i + 1) + "m"); }},
      {"agent listen", [](auto& p, int i) { return Settings(p, "agent.listen_addr", ":" + std::to_string(20000 + i)); }},
      {"ldap url", [](auto& p, int i) { return Settings(p, "auth.ldap.url", "ldaps://dir" + std::to_string(i) + ":636"); }},
      {"ldap filter", [](auto& p, int i) { return Settings(p, "auth.ldap.user_filter", "(uid=u" + std::to_string(i) + ")"); }},
      {"update interval", [](auto& p, int i) { return Settings(p, "update.interval", std::to_string(i + 1) + "h"); }},
      {"challenge", [](auto& p, int i) { return Settings(p, "server.challenge_http_port", std::to_string(30000 + i)); }},
  };
  ASSERT_EQ(writers.size(), 16u);

  std::vector<std::function<Result<void>(int)>> bound;
  for (const auto& w : writers) bound.push_back([&path, &w](int i) { return w.write(path, i); });
  auto failures = WriteConcurrently(bound, kRounds);
  for (std::size_t t = 0; t < writers.size(); t++) EXPECT_EQ(failures[t], "") << writers[t].name;

  auto text = Read(path);
  EXPECT_NE(text.find("# quorvane test configuration\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# the directory\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  # web port"), std::string::npos) << text;

  auto cfg = Load(path, {});
  ASSERT_TRUE(cfg) << cfg.error().Message() << "\n" << text;
  constexpr int last = kRounds - 1;
  auto n = std::to_string(last);
  EXPECT_EQ(cfg->Server.HTTPAddr, "127.0.0.1:" + std::to_string(10000 + last));
  EXPECT_EQ(cfg->Server.DNSResolvers, std::vector<std::string>{"10.0.0." + std::to_string(last % 250 + 1) + ":53"});
  EXPECT_EQ(cfg->Proxy.URL, "http://proxy" + n + ".corp:3128");
  EXPECT_EQ(cfg->Proxy.NoProxy, std::vector<std::string>{"host" + n + ".corp"});
  EXPECT_EQ(cfg->Server.TLSCert, "/tls/cert" + n + ".pem");
  EXPECT_EQ(cfg->Server.TLSKey, "/tls/key" + n + ".pem");
  EXPECT_EQ(cfg->Auth.LocalAdminPasswordHash, "hash" + n);
  EXPECT_EQ(cfg->Server.MasterKey, last_key);
  EXPECT_EQ(cfg->Server.DeployRetries, last);
  EXPECT_EQ(cfg->Server.DataDir, "/data/" + n);
  EXPECT_EQ(cfg->Database.DSN, "db" + n + ".sqlite");
  EXPECT_EQ(cfg->Auth.SessionTTL, std::to_string(last + 1) + "m");
  EXPECT_EQ(cfg->Agent.ListenAddr, ":" + std::to_string(20000 + last));
  EXPECT_EQ(cfg->Auth.LDAP.URL, "ldaps://dir" + n + ":636");
  EXPECT_EQ(cfg->Auth.LDAP.UserFilter, "(uid=u" + n + ")");
  EXPECT_EQ(cfg->Update.Interval, std::to_string(last + 1) + "h");
  EXPECT_EQ(cfg->Server.ChallengeHTTPPort, std::to_string(30000 + last));
}

}  // namespace
}  // namespace quorvane::config
