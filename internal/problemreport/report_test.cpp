#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "problemreport/problemreport.h"

namespace quorvane::problemreport {
namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST(BuildTest, ReplacesSecretsAndNames) {
  const struct {
    std::string_view name;
    std::string error;
    std::string comment;
    std::vector<std::string> names;
    std::vector<std::string> secrets;
    bool replace_names = true;
    std::string want_error;
    std::string want_comment;
  } cases[] = {
      {.name = "secret of three bytes stays",
       .error = "token abc refused",
       .secrets = {"abc"},
       .replace_names = false,
       .want_error = "token abc refused"},
      {.name = "secret of four bytes goes from error and comment",
       .error = "token abcd refused, abcd again",
       .comment = "I used abcd",
       .secrets = {"abcd"},
       .replace_names = false,
       .want_error = "token [secret] refused, [secret] again",
       .want_comment = "I used [secret]"},
      {.name = "secrets are case-sensitive",
       .error = "Hunter2 hunter2",
       .secrets = {"hunter2"},
       .replace_names = false,
       .want_error = "Hunter2 [secret]"},
      {.name = "URL password without names replaced",
       .error = "proxy http://bob:s3cr%40t@proxy.corp.test:3128 refused",
       .comment = "see https://alice:pw@x.test/",
       .replace_names = false,
       .want_error = "proxy http://bob:[secret]@proxy.corp.test:3128 refused",
       .want_comment = "see https://alice:[secret]@x.test/"},
      {.name = "URL password with names replaced",
       .error = "GET https://bob:pass@mail.corp.test/x failed",
       .want_error = "GET https://bob:[secret]@domain-1.tld/[secret] failed"},
      {.name = "URL path and query",
       .error = "POST https://hooks.corp.test:8443/T0/B1/XyZ?sig=abc#f: refused; GET http://h.test/ and https://h.test/…: no",
       .replace_names = false,
       .want_error = "POST https://hooks.corp.test:8443/[secret]: refused; GET http://h.test/ and https://h.test/…: no"},
      {.name = "URL without password keeps its user",
       .error = "ssh://bob@host.test:22 and bob:x without scheme",
       .replace_names = false,
       .want_error = "ssh://bob@host.test:22 and bob:x without scheme"},
      {.name = "one name, any letter case",
       .error = "SRV01 failed; SRV01 again; srv01 down",
       .names = {"srv01"},
       .want_error = "host-1 failed; host-1 again; host-1 down"},
      {.name = "wildcard counts as its domain",
       .error = "deploy to example.test failed",
       .names = {"*.example.test"},
       .want_error = "deploy to domain-1.tld failed"},
      {.name = "names under 3 bytes are never replaced",
       .error = "db on ab failed",
       .names = {"ab", " x "},
       .want_error = "db on ab failed"},
      {.name = "longer name takes number 1 even when absent",
       .error = "b.corp.test refused",
       .names = {"b.corp.test", "alpha.corp.test"},
       .want_error = "domain-2.tld refused"},
      {.name = "first form of a name wins",
       .error = "Web01 web01",
       .names = {"Web01", "WEB01"},
       .want_error = "host-1 host-1"},
      {.name = "addresses",
       .error = "10.1.2.3 999.1.1.1 fd00::1 at 12:30:45",
       .want_error = "ip-1 999.1.1.1 ip-2 at 12:30:45"},
      {.name = "same address, same placeholder",
       .error = "10.1.2.3 then 10.1.2.3",
       .want_error = "ip-1 then ip-1"},
      {.name = "file names stay, domains go",
       .error = "config.yaml server.PEM deploy.log mail.corp.test domain-7.tld",
       .want_error = "config.yaml server.PEM deploy.log domain-1.tld domain-7.tld"},
      {.name = "names and patterns share one numbering",
       .error = "web01 at 10.0.0.1",
       .comment = "web01 is 10.0.0.1, mx.corp.test",
       .names = {"web01"},
       .want_error = "host-1 at ip-1",
       .want_comment = "host-1 is ip-1, domain-1.tld"},
      {.name = "without names replaced everything stays",
       .error = "10.1.2.3 mail.corp.test srv01",
       .names = {"srv01"},
       .replace_names = false,
       .want_error = "10.1.2.3 mail.corp.test srv01"},
      {.name = "a name whose lower case is longer",
       .error = "\xC8\xBA-host failed",  // U+023A lower-cases to three bytes
       .names = {"\xC8\xBA-host"},
       .want_error = "host-1 failed"},
      {.name = "comment of blanks", .error = "e", .comment = " \t\n  ", .want_error = "e", .want_comment = ""},
      {.name = "empty texts", .error = "", .names = {"srv01"}, .want_error = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportInput in{.Error = c.error, .Comment = c.comment, .Names = c.names, .Secrets = c.secrets};
    auto r = Build(in, c.replace_names);
    EXPECT_EQ(r.Error, c.want_error);
    EXPECT_EQ(r.Comment, c.want_comment);
    EXPECT_EQ(r.NamesReplaced, c.replace_names);
  }
}

TEST(BuildTest, CutsInCharacters) {
  std::string error;
  for (int i = 0; i < 2001; ++i) error += "\xC3\xA9";  // é
  std::string comment = "  ";
  for (int i = 0; i < 1001; ++i) comment += "\xE2\x82\xAC";  // €
  comment += "  ";
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    auto r = Build({.Error = error, .Comment = comment}, replace);
    EXPECT_EQ(CodePoints(r.Error), 2000u);
    EXPECT_EQ(r.Error, error.substr(0, 4000));
    EXPECT_EQ(CodePoints(r.Comment), 1000u);
    EXPECT_EQ(r.Comment, comment.substr(2, 3000));
  }
  // The error is not trimmed; a short one stays whole.
  EXPECT_EQ(Build({.Error = "  x  "}, false).Error, "  x  ");
}

TEST(BuildTest, FixedAndCopiedFields) {
  ReportInput in{.Version = "v1.0.15.195+c74531c",
                 .InstallID = "inst-1",
                 .Target = "nginx",
                 .OnServer = true,
                 .AgentVersion = "v1.0.15.190",
                 .Platform = "linux-amd64",
                 .OS = "Debian 12",
                 .ErrorKey = "err.deploy.nginx",
                 .Error = "reload failed",
                 .Failures = 3,
                 .Comment = " after the update "};
  Report want{.Version = "v1.0.15.195+c74531c",
              .InstallID = "inst-1",
              .Target = "nginx",
              .Executor = "server",
              .AgentVersion = "v1.0.15.190",
              .Platform = "linux-amd64",
              .OS = "Debian 12",
              .ErrorKey = "err.deploy.nginx",
              .Error = "reload failed",
              .Failures = 3,
              .Comment = "after the update"};
  EXPECT_EQ(Build(in, false), want);
  in.OnServer = false;
  EXPECT_EQ(Build(in, true).Executor, "agent");
}

TEST(BuildTest, BadInputStaysBounded) {
  // A 1 MiB error naming 10,000 hosts, with invalid UTF-8 in every text.
  std::vector<std::string> names;
  std::string error;
  for (int i = 0; i < 10000; ++i) {
    names.push_back("node" + std::to_string(i) + ".corp.test");
    error += names.back() + " \xff ";
  }
  while (error.size() < (1u << 20)) error += "10.0.0." + std::to_string(error.size() % 250) + " \xc3 ";
  ReportInput in{.Version = "\xfe", .Target = "\x80", .Error = error, .Comment = "\xff\xfe\xfd\xfc bad", .Names = names,
                 .Secrets = {"\xff\xfe\xfd\xfc"}};
  auto r = Build(in, true);
  EXPECT_LE(CodePoints(r.Error), 2000u);
  EXPECT_TRUE(r.Error.starts_with("domain-")) << r.Error.substr(0, 40);
  EXPECT_EQ(r.Comment, "[secret] bad");
  auto json = r.JSON();
  ASSERT_FALSE(json.empty());
  EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded());
}

TEST(ReportTest, JSONGolden) {
  auto r = Build({.Version = "v1.0.15.195+c74531c",
                  .InstallID = "5f0c2a9e-1b7d-4c3e-9a61-2d8f0e4b7c15",
                  .Target = "iis",
                  .OnServer = false,
                  .AgentVersion = "v1.0.15.190+0a1b2c3",
                  .Platform = "windows-amd64",
                  .OS = "Windows Server 2022",
                  .ErrorKey = "err.deploy.iis_binding",
                  .Error = "bind certificate on web01.corp.test (10.2.0.7): \"access denied\" <0x5>",
                  .Failures = 2,
                  .Comment = "Started after the agent update\nüber alles",
                  .Names = {"web01.corp.test"}},
                 true);
  auto golden = base::ReadFile(std::filesystem::path(QV_PACKAGE_SOURCE_DIR) / "testdata" / "report.golden.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(r.JSON(), *golden);
}

TEST(HostOfTest, FindsTheHost) {
  const struct {
    std::string_view name, text, want;
  } cases[] = {
      {.name = "URL with port and path", .text = "https://mail.corp.test:8443/api/v1?x=1", .want = "mail.corp.test"},
      {.name = "URL with user", .text = "smtp://bob:pw@mx.corp.test", .want = "mx.corp.test"},
      {.name = "bracketed IPv6 URL", .text = "https://[fd00::1]:8443/", .want = "fd00::1"},
      {.name = "bracketed IPv6 with port", .text = "[fd00::1]:443", .want = "fd00::1"},
      {.name = "host and port", .text = "db.corp.test:5432", .want = "db.corp.test"},
      {.name = "bare domain", .text = "  mail.corp.test  ", .want = "mail.corp.test"},
      {.name = "bare IPv6", .text = "fd00::1", .want = "fd00::1"},
      {.name = "Unix path", .text = "/var/lib/x", .want = ""},
      {.name = "Windows path", .text = "C:\\certs\\site.pem", .want = ""},
      {.name = "blank inside", .text = "two words", .want = ""},
      {.name = "empty", .text = "  ", .want = ""},
      {.name = "URL with bad port", .text = "https://host.test:abc/", .want = ""},
      {.name = "URL without scheme", .text = "://host.test", .want = ""},
      {.name = "URL with bad scheme", .text = "1http://host.test", .want = ""},
      {.name = "unclosed bracket", .text = "https://[fd00::1/", .want = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostOf(c.text), c.want);
  }
}

TEST(URLSecretsOfTest, FindsCredentialsPathAndQuery) {
  const struct {
    std::string_view name, text;
    std::vector<std::string> want;
  } cases[] = {
      {.name = "URL with user and password", .text = "smtp://mailer:S3cret@mx.corp.test:587", .want = {"mailer", "S3cret"}},
      {.name = "URL with a token as user", .text = "https://ghp_token1@git.corp.test/repo", .want = {"ghp_token1", "/repo"}},
      {.name = "URL with path and query", .text = "https://hooks.test/T0/B1?sig=s3c", .want = {"/T0/B1?sig=s3c"}},
      {.name = "URL with empty password", .text = "ftp://deploy:@files.corp.test", .want = {"deploy"}},
      {.name = "at sign in the path only", .text = "https://corp.test/u/@me", .want = {"/u/@me"}},
      {.name = "user:pass@host", .text = " admin:hunter22@10.0.0.5:22 ", .want = {"admin", "hunter22"}},
      {.name = "e-mail address", .text = "ops@corp.test", .want = {}},
      {.name = "URL without user", .text = "https://corp.test:8443/", .want = {}},
      {.name = "plain text", .text = "C:\\certs", .want = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(URLSecretsOf(c.text), c.want);
  }
}

TEST(ValidIDTest, ReportIDs) {
  EXPECT_TRUE(ValidID("R-1"));
  EXPECT_TRUE(ValidID("R-123456789012"));
  EXPECT_FALSE(ValidID("R-1234567890123"));
  EXPECT_FALSE(ValidID("R-"));
  EXPECT_FALSE(ValidID("r-1"));
  EXPECT_FALSE(ValidID("R-1\n"));
  EXPECT_FALSE(ValidID(" R-1"));
}

}  // namespace
}  // namespace quorvane::problemreport
