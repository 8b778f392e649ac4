// PostgreSQL 15 in the discovery test host: a cluster made by initdb as
// postgres, Debian's configuration folder whose include folder names the
// data folder, served first with the data folder's own pair and then,
// after a reload, with Debian's snakeoil pair.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan.h"
#include "discover/scan_internal.h"
#include "host_testing.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::discover {
namespace {

using hosttest::Line;
using hosttest::MakeCert;
using hosttest::RunTool;
using hosttest::Served;
using peers::HostRoot;

using hostdaemons::kPostgresBin;
using hostdaemons::kPostgresConf;

TEST(PostgresHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "openssl", "chroot", "setpriv"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (!std::filesystem::exists(std::string(kPostgresBin) + "/postgres")) GTEST_SKIP() << "no PostgreSQL 15";
  auto out = peers::RunInHostNamespace("PostgresNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}


class PostgresNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  }
};

TEST_F(PostgresNamespaceTest, ClusterWithIncludedDataFolder) {
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;
  const std::string R = h.Root();
  const int port = peers::FreePort();
  auto cluster = hostdaemons::InitPostgres(h);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const std::string data = cluster->Data, pair = cluster->Pair, snakeoil = cluster->Snakeoil;
  auto conf = [&](const std::string& tls) { return hostdaemons::PostgresConf(port, data, tls); };
  ASSERT_TRUE(hostdaemons::WritePostgresConf(h, port, *cluster, ""));
  auto started = hostdaemons::StartPostgres(h, port);
  ASSERT_TRUE(started) << started.error().Message();

  auto scan = [&] {
    HostAccess host;
    host.root = R;
    host.goos = "linux";
    host.path = "/usr/bin:/usr/sbin";
    host.trust = unixTrust::ForEnv();
    return Scan(base::Context::Background(), host);
  };
  auto pgLines = [](const Report& r, std::string& thumb) {
    std::vector<std::string> out;
    for (const auto& a : r.Apps) {
      if (a.Kind != "postgresql") continue;
      out.push_back(Line(a));
      if (a.Cert) thumb = a.Cert->Thumbprint;
    }
    return out;
  };

  std::string thumb;
  Report r = scan();
  EXPECT_EQ(pgLines(r, thumb),
            std::vector<std::string>{"postgresql|15/main|" + std::string(kPostgresConf) + "||" + std::to_string(port) + "|tls|" + data +
                                     "/server.crt|" + data + "/server.key|||service cert_path=" + data +
                                     "/server.crt key_path=" + data +
                                     "/server.key reload_command=systemctl reload postgresql"});
  EXPECT_EQ(thumb, pair);
  EXPECT_EQ(Served(port, "", "postgres"), pair);

  // Debian's own default: the snakeoil pair, which the system renews.
  ASSERT_TRUE(h.WriteFile(kPostgresConf, conf("ssl_cert_file = '/etc/ssl/certs/ssl-cert-snakeoil.pem'\n"
                                      "ssl_key_file = '/etc/ssl/private/ssl-cert-snakeoil.key'\n")));
  auto pid = base::ReadFile(h.Real(data + "/postmaster.pid"));
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_EQ(::kill(std::stoi(std::string(base::Split(*pid, "\n")[0])), SIGHUP), 0);
  thumb.clear();
  r = scan();
  EXPECT_EQ(pgLines(r, thumb),
            std::vector<std::string>{"postgresql|15/main|" + std::string(kPostgresConf) + "||" + std::to_string(port) +
                                     "|tls|/etc/ssl/certs/ssl-cert-snakeoil.pem|/etc/ssl/private/ssl-cert-snakeoil.key|"
                                     "system||"});
  EXPECT_EQ(thumb, snakeoil);
  // The reload takes effect for connections after it; wait for it without a fixed sleep.
  std::string served;
  for (int i = 0; i < 100 && (served = Served(port, "", "postgres")) != snakeoil; i++) {
    (void)RunTool({"sh", "-c", "sleep 0.05"});
  }
  EXPECT_EQ(served, snakeoil) << h.Log("postgres");
}

}  // namespace
}  // namespace quorvane::discover
