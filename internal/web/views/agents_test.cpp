#include "web/views/agents.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>

#include "i18n/message.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using std::chrono::hours;
using testing::At;
using testing::Lang;

TEST(AgentRowTest, Code) {
  const struct {
    std::string_view name;
    std::int64_t number;
    std::string want;
  } kCases[] = {
      {.name = "padded", .number = 7, .want = "A007"},
      {.name = "three digits", .number = 12, .want = "A012"},
      {.name = "longer kept whole", .number = 1234, .want = "A1234"},
      {.name = "none", .number = 0, .want = ""},
      {.name = "negative", .number = -3, .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((AgentRow{.Number = c.number}).Code(), c.want);
  }
}

TEST(AgentRowTest, AddressesAndLoopback) {
  const struct {
    std::string_view name;
    std::vector<std::string> addresses;
    std::string remote, ip, list;
  } kCases[] = {
      {.name = "loopback remote only", .addresses = {}, .remote = "127.0.0.1", .ip = "", .list = ""},
      {.name = "ipv6 loopback remote", .addresses = {}, .remote = "::1", .ip = "", .list = ""},
      {.name = "remote only", .addresses = {}, .remote = "10.0.0.9", .ip = "10.0.0.9", .list = "10.0.0.9"},
      {.name = "remote already listed", .addresses = {"10.0.0.9", "10.0.0.8"}, .remote = "10.0.0.9",
       .ip = "10.0.0.9", .list = "10.0.0.9, 10.0.0.8"},
      {.name = "remote appended", .addresses = {"192.0.2.1"}, .remote = "10.0.0.9", .ip = "192.0.2.1",
       .list = "192.0.2.1, 10.0.0.9"},
      {.name = "loopback remote not appended", .addresses = {"192.0.2.1"}, .remote = "127.0.0.5", .ip = "192.0.2.1",
       .list = "192.0.2.1"},
      {.name = "nothing", .addresses = {}, .remote = "", .ip = "", .list = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentRow a{.Addresses = c.addresses, .RemoteAddr = c.remote};
    EXPECT_EQ(a.IP(), c.ip);
    EXPECT_EQ(a.AddressList(), c.list);
  }
}

TEST(AgentRowTest, HostLabelAndDisplayName) {
  const struct {
    std::string_view name;
    AgentRow agent;
    std::string host_label, display;
    bool custom;
  } kCases[] = {
      {.name = "short host with fqdn", .agent = {.ID = "id1", .Hostname = "web1", .FQDN = "web1.example.test"},
       .host_label = "WEB1.EXAMPLE.TEST", .display = "WEB1.EXAMPLE.TEST", .custom = false},
      {.name = "dotted host wins over fqdn", .agent = {.ID = "id1", .Hostname = "web1.lan", .FQDN = "other.test"},
       .host_label = "WEB1.LAN", .display = "WEB1.LAN", .custom = false},
      {.name = "own name", .agent = {.ID = "id1", .Name = "Front", .Hostname = "web1"}, .host_label = "WEB1",
       .display = "Front", .custom = true},
      {.name = "name equal to host", .agent = {.ID = "id1", .Name = "web1", .Hostname = "web1"}, .host_label = "WEB1",
       .display = "web1", .custom = false},
      {.name = "application with host", .agent = {.ID = "id1", .Hostname = "web1", .Application = "Glimmerant"},
       .host_label = "WEB1", .display = "Glimmerant (WEB1)", .custom = false},
      {.name = "application alone", .agent = {.ID = "id1", .Application = "Glimmerant"}, .host_label = "",
       .display = "Glimmerant", .custom = false},
      {.name = "only an id", .agent = {.ID = "id1"}, .host_label = "", .display = "id1", .custom = false},
      {.name = "invalid UTF-8 host", .agent = {.ID = "id1", .Hostname = testing::kBadUTF8},
       .host_label = "A\xff\xfe B\xc3(\xed\xa0\x80", .display = "A\xff\xfe B\xc3(\xed\xa0\x80", .custom = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.agent.HostLabel(), c.host_label);
    EXPECT_EQ(c.agent.DisplayName(), c.display);
    EXPECT_EQ(c.agent.HasCustomName(), c.custom);
  }
}

TEST(AgentRowTest, VersionsAndApplications) {
  const struct {
    std::string_view name;
    AgentRow agent;
    bool outdated;
    std::string label, title;
  } kCases[] = {
      {.name = "same version", .agent = {.Version = "1.2.0", .ServerVersion = "1.2.0"}, .outdated = false,
       .label = "generic", .title = ""},
      {.name = "other version", .agent = {.Version = "1.1.0", .ServerVersion = "1.2.0"}, .outdated = true,
       .label = "generic", .title = ""},
      {.name = "no server version", .agent = {.Version = "1.1.0"}, .outdated = false, .label = "generic", .title = ""},
      {.name = "certified app never outdated",
       .agent = {.Capabilities = {"scan", "certified-app"}, .Version = "0.1", .ServerVersion = "1.2.0"},
       .outdated = false, .label = "generic", .title = "Certified"},
      {.name = "glimmerant follows its own version",
       .agent = {.Capabilities = {"glimmerant"}, .Version = "7.0", .ServerVersion = "1.2.0"}, .outdated = false,
       .label = "Glimmerant", .title = ""},
      {.name = "application name first",
       .agent = {.Capabilities = {"glimmerant"}, .Application = "Mail Archive"}, .outdated = false,
       .label = "Mail Archive", .title = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.agent.Outdated(), c.outdated);
    EXPECT_EQ(c.agent.ApplicationLabel("generic", "Glimmerant"), c.label);
    EXPECT_EQ(c.agent.ApplicationTitle("Certified"), c.title);
  }
}

TEST(AgentRowTest, TimesAndStatus) {
  auto de = Lang("de");
  AgentRow never;
  EXPECT_EQ(never.LastSeenIn(de), "nie");
  EXPECT_EQ(never.LastSeenIn(Lang("en")), "never");
  EXPECT_EQ(never.CreatedIn(de), "\u2014");
  AgentRow seen{.LastSeen = At("2026-01-10T08:15:00Z"), .CreatedAt = At("2025-12-31T23:59:00Z")};
  EXPECT_EQ(seen.LastSeenIn(de), "10.01.2026, 09:15");
  EXPECT_EQ(seen.CreatedIn(Lang("en")), "2026-01-01 00:59");
  EXPECT_EQ((AgentRow{.Status = "online"}).statusClass(), "bg-ok-bg text-ok ring-ok/25");
  EXPECT_EQ((AgentRow{.Status = "offline"}).statusClass(), "bg-crit-bg text-crit ring-crit/25");
  EXPECT_EQ((AgentRow{.Status = ""}).statusClass(), "bg-crit-bg text-crit ring-crit/25");
}

TEST(EnrollInfoTest, YAML) {
  const std::string fp = "sha256:AB:CD";
  const struct {
    std::string_view name;
    EnrollInfo info;
    std::string want;
  } kCases[] = {
      {.name = "agent port with fingerprint",
       .info = {.Token = "tok", .ServerURL = "https://h:8444", .AgentPort = true, .Fingerprint = fp},
       .want = "agent:\n  server_url: \"https://h:8444\"\n  enroll_token: \"tok\"\n"
               "  server_ca_fingerprint: \"sha256:AB:CD\"\n"},
      {.name = "agent port without fingerprint has three lines",
       .info = {.Token = "tok", .ServerURL = "https://h:8444", .AgentPort = true},
       .want = "agent:\n  server_url: \"https://h:8444\"\n  enroll_token: \"tok\"\n"},
      {.name = "web port leaves the fingerprint out",
       .info = {.Token = "tok", .ServerURL = "https://h", .ViaWeb = true, .Fingerprint = fp},
       .want = "agent:\n  server_url: \"https://h\"\n  enroll_token: \"tok\"\n"},
      {.name = "no token for viewers",
       .info = {.ServerURL = "http://h"},
       .want = "agent:\n  server_url: \"http://h\"\n  enroll_token: \"\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info.YAML(), c.want);
  }
}

TEST(EnrollInfoTest, HostileHostCannotAddKeys) {
  // A Host header that tries to close the value and pin a CA of its own.
  EnrollInfo info{.Token = "tok\\en", .ServerURL = "https://evil\"\n  server_ca_fingerprint: \"sha256:00\n#",
                  .AgentPort = true};
  std::string yaml = info.YAML();
  EXPECT_EQ(std::count(yaml.begin(), yaml.end(), '\n'), 3);
  YAML::Node doc = YAML::Load(yaml);
  ASSERT_TRUE(doc["agent"].IsMap());
  EXPECT_EQ(doc["agent"].size(), 2u);
  EXPECT_EQ(doc["agent"]["server_url"].as<std::string>(), info.ServerURL);
  EXPECT_EQ(doc["agent"]["enroll_token"].as<std::string>(), info.Token);
  EXPECT_FALSE(doc["agent"]["server_ca_fingerprint"].IsDefined());
}

TEST(InstallJobTest, HostKeyCommand) {
  const struct {
    std::string_view type, want;
  } kCases[] = {
      {"ssh-ed25519", "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub"},
      {"ssh-rsa", "ssh-keygen -lf /etc/ssh/ssh_host_rsa_key.pub"},
      {"ecdsa-sha2-nistp256", "ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub"},
      {"ecdsa-sha2-nistp521", "ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub"},
      {"ssh-dss", "cat /etc/ssh/ssh_host_*_key.pub | ssh-keygen -lf -"},
      {"", "cat /etc/ssh/ssh_host_*_key.pub | ssh-keygen -lf -"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ((InstallJob{.HostKeyType = std::string(c.type)}).HostKeyCommand(), c.want);
  }
}

TEST(InstallJobTest, StateAndLog) {
  InstallJob running{.Started = At("2026-01-10T08:00:00Z"), .Lines = {"one", "two"}};
  EXPECT_TRUE(running.Running());
  EXPECT_FALSE(running.AwaitsHostKey());
  EXPECT_EQ(running.LogIn(Lang("de")), "one\ntwo");

  InstallJob done{.Finished = At("2026-01-10T08:01:00Z"),
                  .Lines = {"ignored"},
                  .Log = {{.At = At("2026-01-10T08:00:01Z"), .Msg = i18n::Raw("  copy")},
                          {.At = At("2026-01-10T08:01:00Z"), .Msg = i18n::M("msg.install.done")}},
                  .HostKeyFingerprint = "SHA256:abc"};
  EXPECT_FALSE(done.Running());
  EXPECT_TRUE(done.AwaitsHostKey());
  EXPECT_EQ(done.LogIn(Lang("de")), "09:00:01    copy\n09:01:00  fertig");
  EXPECT_EQ(done.LogIn(Lang("en")), "09:00:01    copy\n09:01:00  done");
}

TEST(AgentAppTest, ExpiryClassAndSuggestions) {
  base::FakeClock clock(At("2026-01-10T12:00:00Z"));
  const struct {
    std::string_view name;
    base::Time expires;
    std::string_view want;
  } kCases[] = {
      {.name = "now", .expires = clock.Now(), .want = "text-crit"},
      {.name = "past", .expires = clock.Now() - hours(1), .want = "text-crit"},
      {.name = "unset counts as past", .expires = {}, .want = "text-crit"},
      {.name = "one hour left", .expires = clock.Now() + hours(1), .want = "text-warn"},
      {.name = "just below 30 days", .expires = clock.Now() + hours(24 * 30 - 1), .want = "text-warn"},
      {.name = "30 days", .expires = clock.Now() + hours(24 * 30), .want = "text-slate-200"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((AgentApp{.CertExpires = c.expires}).ExpiryClass(clock), c.want);
  }

  AgentApp plain{.CreateURL = "/certificates/new?common_name=a.test", .Index = 3, .Scan = "1700000000000000000"};
  EXPECT_EQ(plain.SuggestQuery(), "");
  EXPECT_EQ(createWithPreset(plain), "/certificates/new?common_name=a.test");
  AgentApp suggested = plain;
  suggested.SuggestType = "nginx";
  EXPECT_EQ(suggested.SuggestQuery(), "app=3&scan=1700000000000000000");
  EXPECT_EQ(createWithPreset(suggested),
            "/certificates/new?common_name=a.test&preset=app%3D3%26scan%3D1700000000000000000");
  EXPECT_EQ(suggested.ExpiresIn(Lang("en")), "1970-01-01 01:00");
}

TEST(AgentDetailTest, BulkAndFolds) {
  AgentDetail d;
  d.ScannedAt = At("2026-01-10T12:00:00Z");
  d.Apps = {
      {.Name = "a", .Bulk = "deploy"},
      {.Name = "b", .Ignored = true},
      {.Name = "c", .Bulk = "create", .Internal = true},
      {.Name = "d", .Ignored = true, .Internal = true},
      {.Name = "e"},
  };
  EXPECT_EQ(d.BulkCount(), 2);
  EXPECT_TRUE(d.BulkCreates());
  EXPECT_EQ(d.ScanStamp(), "1768046400000000000");
  EXPECT_EQ(d.ScannedIn(Lang("de")), "Gescannt 10.01.2026, 13:00");
  EXPECT_EQ(d.ScannedIn(Lang("en")), "Scanned 2026-01-10 13:00");
  auto names = [&](std::string_view fold) {
    std::string out;
    for (const auto& a : d.AppsIn(fold)) out += a.Name;
    return out;
  };
  EXPECT_EQ(names("ignored"), "bd");
  EXPECT_EQ(names("internal"), "c");
  EXPECT_EQ(names(""), "ae");
  EXPECT_EQ(names("other"), "");
  EXPECT_FALSE((AgentDetail{}).BulkCreates());
}

}  // namespace
}  // namespace quorvane::web::views
