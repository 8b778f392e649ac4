#include "deploy/gitea_deployer_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/target_testing.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "peers/peer.h"
#include "peers/tls_probe.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::ReadText;

using Changes = std::vector<std::pair<std::string, std::string>>;

TEST(GiteaINITest, ReadsValues) {
  const std::string ini = "APP_NAME = x\n[Server]\n  http_port = \"3001\"\nPROTOCOL=`https`\nHTTP_PORT = 9\n[other]\nDOMAIN = no\n";
  EXPECT_EQ(iniValue(ini, "server", "HTTP_PORT"), "3001");
  EXPECT_EQ(iniValue(ini, "server", "protocol"), "https");
  EXPECT_EQ(iniValue(ini, "server", "DOMAIN"), "");
  EXPECT_EQ(iniValue(ini, "other", "DOMAIN"), "no");
}

TEST(GiteaINITest, SetsKeys) {
  const struct {
    std::string_view name, text;
    Changes changes;
    std::string want;  // empty: unchanged
  } kCases[] = {
      {.name = "no changes", .text = "[server]\nA = 1\n", .changes = {}, .want = ""},
      {.name = "same value", .text = "[server]\r\nPROTOCOL = \"https\"\r\n", .changes = {{"PROTOCOL", "https"}}, .want = ""},
      {.name = "rewrite first only, drop indentation and comment",
       .text = "[server]\n  cert_file = old ; note\nCERT_FILE = second\n", .changes = {{"CERT_FILE", "/c.pem"}},
       .want = "[server]\ncert_file = /c.pem\nCERT_FILE = second\n"},
      {.name = "added after the header in order",
       .text = "[database]\nHOST = db\n[server]\nDOMAIN = git\n",
       .changes = {{"KEY_FILE", "k"}, {"PROTOCOL", "https"}, {"CERT_FILE", "c"}},
       .want = "[database]\nHOST = db\n[server]\nPROTOCOL = https\nCERT_FILE = c\nKEY_FILE = k\nDOMAIN = git\n"},
      {.name = "comments are not keys", .text = "[server]\n; PROTOCOL = http\n# KEY_FILE = x\n",
       .changes = {{"PROTOCOL", "https"}}, .want = "[server]\nPROTOCOL = https\n; PROTOCOL = http\n# KEY_FILE = x\n"},
      {.name = "no server section", .text = "APP_NAME = g", .changes = {{"CERT_FILE", "c"}},
       .want = "APP_NAME = g\n\n[server]\nCERT_FILE = c\n"},
      {.name = "CRLF comes back as LF", .text = "[server]\r\nHTTP_PORT = 3000\r\nX = 1\r\n",
       .changes = {{"HTTP_PORT", "3443"}}, .want = "[server]\nHTTP_PORT = 3443\nX = 1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    iniEdit got = setINIKeys(c.text, "server", c.changes);
    EXPECT_EQ(got.changed, !c.want.empty());
    EXPECT_EQ(got.text, c.want.empty() ? std::string(c.text) : c.want);
  }
}

TEST(GiteaOwnerTest, ChownLikeNeverFollowsALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  auto dir = base::TempDir::Make("gitea-chown").value();
  const fs::path model = dir.Path() / "app.ini", written = dir.Path() / "cert.pem", victim = dir.Path() / "shadow";
  for (const auto& p : {model, written, victim}) ASSERT_TRUE(base::WriteFileAtomic(p, "x", base::FileMode::Public));
  ASSERT_EQ(::chown(model.c_str(), 4321, 4322), 0);
  const fs::path link_to_model = dir.Path() / "model-link";
  fs::create_symlink(model, link_to_model);
  auto owner = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return std::pair{st.st_uid, st.st_gid};
  };

  chownLike(written, link_to_model);  // the model is read through links
  EXPECT_EQ(owner(written), (std::pair<uid_t, gid_t>{4321, 4322}));

  // The written file swapped for a link before the change of owner.
  const fs::path swapped = dir.Path() / "key.pem";
  fs::create_symlink(victim, swapped);
  chownLike(swapped, model);
  EXPECT_EQ(owner(victim), (std::pair<uid_t, gid_t>{0, 0})) << "the link's target keeps its owner";
  EXPECT_EQ(owner(swapped), (std::pair<uid_t, gid_t>{4321, 4322}));

  chownLike(victim, dir.Path() / "missing");  // no model: nothing changes
  EXPECT_EQ(owner(victim), (std::pair<uid_t, gid_t>{0, 0}));
}

TEST(GiteaComposeTest, PublishesThePort) {
  const struct {
    std::string_view name, text;
    std::string want;  // empty: unchanged; "err": service missing
  } kCases[] = {
      {.name = "no ports", .text = "services:\n  db:\n    image: pg\n  gitea:\n    image: gitea\n",
       .want = "services:\n  db:\n    image: pg\n  gitea:\n    ports:\n      - \"443:443\"\n    image: gitea\n"},
      {.name = "other ports", .text = "services:\n  gitea:\n    ports:\n      - \"3000:3000\"\n    # note\n      - 22:22\n    volumes: []\n",
       .want = "services:\n  gitea:\n    ports:\n      - \"3000:3000\"\n    # note\n      - 22:22\n      - \"443:443\"\n"
               "    volumes: []\n"},
      {.name = "empty ports", .text = "services:\n  gitea:\n    ports:\n    image: g\n\n\n",
       .want = "services:\n  gitea:\n    ports:\n      - \"443:443\"\n    image: g\n"},
      {.name = "published on an address", .text = "services:\n  gitea:\n    ports:\n      - '0.0.0.0:443:443'\n", .want = ""},
      {.name = "published to another inner port", .text = "services:\n  gitea:\n    ports:\n      - \"443:3000\"\n", .want = ""},
      {.name = "service elsewhere", .text = "volumes:\n  gitea:\n    driver: local\n", .want = "err"},
      {.name = "tab indentation", .text = "services:\n\tgitea:\n\t\timage: g\n", .want = "err"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ensureComposePort(c.text, "gitea", "443:443");
    if (c.want == "err") {
      ASSERT_FALSE(got);
      EXPECT_EQ(KeyOf(got.error()), "err.deploy.compose_service_missing");
      EXPECT_EQ(ArgsOf(got.error()), std::vector<std::string>{"\"gitea\""});
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->changed, !c.want.empty());
    EXPECT_EQ(got->text, c.want.empty() ? std::string(c.text) : c.want);
  }
}

// Gitea as far as the target relies on it: the restart command reads
// app.ini, and with PROTOCOL = https serves CERT_FILE and KEY_FILE (relative
// ones below its custom folder) with openssl s_server on HTTP_PORT, or
// refuses to start when the pair does not load or match; on plain HTTP it
// serves HTTP. A fake docker first on PATH records its arguments and starts
// the same fake. Each restart is counted.
class FakeGitea final : public peers::Peer {
 public:
  FakeGitea() : Peer("gitea") {
    const std::string d = Dir().string();
    fs::create_directories(Dir() / "custom");
    fs::create_directories(Dir() / "bin");
    auto restart = WriteFile(
        "restart.sh",
        "#!/bin/sh\nD='" + d + "'\nINI=\"$D/app.ini\"\necho run >> \"$D/restarts\"\n"
        "ini() { awk -v k=\"$1\" '/^[ \\t]*\\[/ { s = tolower($0); gsub(/[][ \\t\\r]/, \"\", s); next }\n"
        "  s == \"server\" && index($0, \"=\") { key = substr($0, 1, index($0, \"=\") - 1); gsub(/[ \\t]/, \"\", key);\n"
        "    if (toupper(key) == k && !done) { v = substr($0, index($0, \"=\") + 1); gsub(/^[ \\t\"]+|[ \\t\"\\r]+$/, \"\", v);"
        " print v; done = 1 } }' \"$INI\"; }\n"
        "if [ -f \"$D/gitea.pid\" ]; then kill \"$(cat \"$D/gitea.pid\")\" 2>/dev/null; rm -f \"$D/gitea.pid\"; fi\n"
        "port=$(ini HTTP_PORT); [ -n \"$port\" ] || port=3000\n"
        "if [ \"$(ini PROTOCOL)\" = https ]; then\n"
        "  cert=$(ini CERT_FILE); key=$(ini KEY_FILE)\n"
        "  case \"$cert\" in /*) ;; *) cert=\"$D/custom/$cert\";; esac\n"
        "  case \"$key\" in /*) ;; *) key=\"$D/custom/$key\";; esac\n"
        "  a=$(openssl x509 -in \"$cert\" -noout -pubkey 2>/dev/null); b=$(openssl pkey -in \"$key\" -pubout 2>/dev/null)\n"
        "  if [ -z \"$a\" ] || [ \"$a\" != \"$b\" ]; then echo 'gitea: certificate and key do not load or match'; exit 1; fi\n"
        "  setsid openssl s_server -quiet -accept 127.0.0.1:$port -cert \"$cert\" -key \"$key\" -www "
        "</dev/null >>\"$D/gitea.log\" 2>&1 &\n"
        "else\n"
        "  setsid python3 -m http.server --bind 127.0.0.1 $port </dev/null >>\"$D/gitea.log\" 2>&1 &\n"
        "fi\n"
        "echo $! > \"$D/gitea.pid\"\n");
    QV_CHECK(restart.has_value(), "the peer folder is writable");
    ::chmod(restart->c_str(), 0755);
    auto docker = WriteFile("bin/docker", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + d + "/docker-calls'\necho >> '" + d +
                                              "/docker-calls'\nexec sh '" + restart->string() + "'\n");
    QV_CHECK(docker.has_value(), "the peer folder is writable");
    ::chmod(docker->c_str(), 0755);
  }
  ~FakeGitea() override {
    auto pid = base::ReadFile(Dir() / "gitea.pid");
    if (pid) ::kill(std::stoi(*pid), SIGTERM);
  }
  fs::path AppINI() const { return Dir() / "app.ini"; }
  fs::path Custom(std::string_view name) const { return Dir() / "custom" / name; }
  std::string RestartCommand() const { return "sh '" + (Dir() / "restart.sh").string() + "'"; }
  int Restarts() const {
    const std::string runs = ReadText(Dir() / "restarts");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::string DockerCalls() const { return ReadText(Dir() / "docker-calls"); }
  fs::path BinDir() const { return Dir() / "bin"; }
};

// Puts the fake docker first on PATH for the compose restart, while it lives.
// The tests of this binary run one after another, so no thread reads PATH
// meanwhile.
class DockerFirst {
 public:
  explicit DockerFirst(const FakeGitea& gitea) : path_(getenv("PATH")) {
    ::setenv("PATH", (gitea.BinDir().string() + ":" + path_).c_str(), 1);
  }
  ~DockerFirst() { ::setenv("PATH", path_.c_str(), 1); }
  DockerFirst(const DockerFirst&) = delete;
  DockerFirst& operator=(const DockerFirst&) = delete;

 private:
  std::string path_;
};

class GiteaTargetTest : public testing::TargetTest {
 protected:
  void SetUp() override {
    TargetTest::SetUp();
    if (!peers::HaveProgram("openssl") || !peers::HaveProgram("python3")) GTEST_SKIP() << "openssl or python3 missing";
  }
  Options Base(const FakeGitea& g) const {
    return {{"app_ini", g.AppINI().string()},
            {"cert_path", g.Custom("https/cert.pem").string()},
            {"key_path", g.Custom("https/key.pem").string()},
            {"cert_ref", "https/cert.pem"},
            {"key_ref", "https/key.pem"},
            {"restart_command", g.RestartCommand()}};
  }
  quorvane::Result<Result> Run(const Options& options, const testing::TestPKI& pki) const {
    return target_.Deploy(ctx_, testing::BundleOf(pki, pki.IntermediatePEM), options);
  }
  GiteaDeployer target_{GiteaTiming{.Wait = std::chrono::seconds(30), .Pause = std::chrono::milliseconds(100),
                                    .Request = std::chrono::seconds(2)}};
};

TEST_F(GiteaTargetTest, ValidatesInOrder) {
  const struct {
    std::string_view name;
    Options options;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "nothing", .options = Options::object(), .args = {"gitea", "app_ini"}},
      {.name = "no cert", .options = {{"app_ini", "/a"}, {"key_path", "/k"}}, .args = {"gitea", "cert_path"}},
      {.name = "key not text", .options = {{"app_ini", "/a"}, {"cert_path", "/c"}, {"key_path", 1}}, .args = {"gitea", "key_path"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ExpectOutcome(target_.Validate(c.options), "err.deploy.required", c.args);
  }
}

TEST_F(GiteaTargetTest, AlreadyOnHTTPSUpdatesOnlyTheFiles) {
  FakeGitea gitea;
  const int port = peers::FreePort();
  ASSERT_TRUE(base::WriteFileAtomic(gitea.AppINI(), "[server]\nPROTOCOL = https\nHTTP_PORT = " + std::to_string(port) + "\n",
                                    base::FileMode::Public));
  // The files take app.ini's owner, so Gitea running as its own user reads them.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(gitea.AppINI().c_str(), 4242, 4243), 0);
  }
  auto r = Run(Base(gitea), pki_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "Gitea certificate for example.com written; restarted");
  for (const fs::path& p : {gitea.Custom("https/cert.pem"), gitea.Custom("https/key.pem"), gitea.AppINI()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, 4242u) << p;
      EXPECT_EQ(st.st_gid, 4243u) << p;
    }
  }
  EXPECT_EQ(ReadText(gitea.AppINI()), "[server]\nCERT_FILE = https/cert.pem\nKEY_FILE = https/key.pem\nPROTOCOL = https\n"
                                      "HTTP_PORT = " + std::to_string(port) + "\n");
  EXPECT_EQ(testing::ModeOf(gitea.Custom("https/key.pem")), 0600u);
  auto served = peers::WaitForServedSerial(port, "example.com", pki_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(GiteaTargetTest, PlainHTTPStaysByteForByte) {
  FakeGitea gitea;
  const std::string ini = "; plain\r\n[server]\r\nHTTP_PORT = 3000\r\n";
  ASSERT_TRUE(base::WriteFileAtomic(gitea.AppINI(), ini, base::FileMode::Public));
  Options o = Base(gitea);
  o["restart_command"] = "none";
  auto r = Run(o, pki_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "Gitea certificate for example.com written");
  EXPECT_EQ(ReadText(gitea.AppINI()), ini);
  EXPECT_FALSE(fs::exists(gitea.AppINI().string() + ".before-quorvane"));
  EXPECT_EQ(ReadText(gitea.Custom("https/cert.pem")), fullchainPEM(pki_.LeafPEM, pki_.IntermediatePEM));
  EXPECT_EQ(gitea.Restarts(), 0);
}

TEST_F(GiteaTargetTest, SwitchesToHTTPSOnAMovedPortThroughCompose) {
  FakeGitea gitea;
  const int old_port = peers::FreePort(), new_port = peers::FreePort();
  const fs::path compose = gitea.Dir() / "docker-compose.yml";
  const std::string ini = "[server]\r\nHTTP_PORT = " + std::to_string(old_port) + "\r\nROOT_URL = http://example.com:" +
                          std::to_string(old_port) + "/\r\n";
  ASSERT_TRUE(base::WriteFileAtomic(gitea.AppINI(), ini, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(compose, "services:\n  gitea:\n    image: gitea/gitea\n", base::FileMode::Public));
  const DockerFirst docker(gitea);

  Options o = Base(gitea);
  o.update({{"enable_https", " Yes "}, {"https_port", std::to_string(new_port)}, {"compose_file", compose.string()},
            {"compose_service", "gitea"}, {"restart_command", "none"}});
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto r = Run(o, pki_);
    ASSERT_TRUE(r) << r.error().Message();
    if (round == 1) {
      // Already on HTTPS: no switch, no compose change, and "none" restarts nothing.
      EXPECT_EQ(r->Message, "Gitea certificate for example.com written");
      break;
    }
    const std::string p = std::to_string(new_port), q = std::to_string(old_port);
    EXPECT_EQ(r->Message, "Gitea certificate for example.com written; app.ini switched to HTTPS (copy of the previous "
                          "one: app.ini.before-quorvane); HTTPS on port " + p + ", port " + q +
                          " redirects there; port " + p + " published in " + compose.string() +
                          "; restarted, HTTPS answers");
    EXPECT_EQ(ReadText(gitea.AppINI()), "[server]\nPROTOCOL = https\nREDIRECT_OTHER_PORT = true\nPORT_TO_REDIRECT = " + q +
                                            "\nCERT_FILE = https/cert.pem\nKEY_FILE = https/key.pem\nHTTP_PORT = " + p +
                                            "\nROOT_URL = http://example.com:" + q + "/\n");
    EXPECT_EQ(ReadText(compose), "services:\n  gitea:\n    ports:\n      - \"" + p + ":" + p + "\"\n    image: gitea/gitea\n");
    EXPECT_EQ(gitea.DockerCalls(), "compose|-f|" + compose.string() + "|up|-d|gitea|\n");
    auto served = peers::ServedSerial(new_port, "example.com");
    ASSERT_TRUE(served) << served.error().Message();
    EXPECT_EQ(*served, pki_.LeafSerialHex);
  }
  EXPECT_EQ(ReadText(gitea.AppINI().string() + ".before-quorvane"), ini) << "the first backup stays";
  EXPECT_EQ(ReadText(compose.string() + ".before-quorvane"), "services:\n  gitea:\n    image: gitea/gitea\n");
}

TEST_F(GiteaTargetTest, RefusesASwitchItCannotMake) {
  FakeGitea gitea;
  const struct {
    std::string_view name;
    std::string ini;
    Options extra;
    std::string key;
    std::string de = "";  // when set, the German rendering
  } kCases[] = {
      {.name = "port 80", .ini = "[server]\nHTTP_PORT = 80\n", .extra = {{"enable_https", "on"}}, .key = "err.deploy.gitea_port80"},
      {.name = "moved onto 80", .ini = "[server]\nHTTP_PORT = 3000\n", .extra = {{"enable_https", "on"}, {"https_port", "80"}},
       .key = "err.deploy.gitea_port80"},
      {.name = "name from ROOT_URL", .ini = "[server]\nROOT_URL = https://git.other.org/\nDOMAIN = example.com\n",
       .extra = {{"enable_https", "ja"}}, .key = "err.deploy.gitea_name"},
      {.name = "name from root_url", .ini = "[server]\nDOMAIN = example.com\n",
       .extra = {{"enable_https", "1"}, {"root_url", "https://other.org:3000/"}}, .key = "err.deploy.gitea_name"},
      {.name = "name from DOMAIN", .ini = "[server]\nROOT_URL = not a url\nDOMAIN = other.org\n",
       .extra = {{"enable_https", "true"}}, .key = "err.deploy.gitea_name"},
      {.name = "compose without service", .ini = "[server]\nHTTP_PORT = 3000\n",
       .extra = {{"enable_https", "on"}, {"https_port", "3443"}, {"compose_file", "/nonexistent.yml"}},
       .key = "err.deploy.gitea_compose_service"},
      {.name = "compose missing the service", .ini = "[server]\nHTTP_PORT = 3000\n",
       .extra = {{"enable_https", "on"}, {"https_port", "3443"}, {"compose_file", "COMPOSE"}, {"compose_service", "web"}},
       .key = "err.deploy.compose_file"},
      {.name = "a line over 4 MiB", .ini = "[server]\n;" + std::string((4 << 20) + 1, 'x') + "\n", .extra = Options::object(),
       .key = "err.deploy.gitea_read_config", .de = "Gitea-Konfiguration lesen: eine Zeile länger als 4194304 Bytes"},
  };
  const fs::path compose = gitea.Dir() / "compose.yml";
  ASSERT_TRUE(base::WriteFileAtomic(compose, "services:\n  gitea: {}\n", base::FileMode::Public));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(gitea.AppINI(), c.ini, base::FileMode::Public));
    Options o = Base(gitea);
    o.update(c.extra);
    if (o.value("compose_file", "") == "COMPOSE") o["compose_file"] = compose.string();
    auto r = Run(o, pki_);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key) << r.error().Message();
    if (!c.de.empty()) {
      EXPECT_EQ(i18n::ErrorIn("de", r.error()), c.de);
    }
    EXPECT_EQ(ReadText(gitea.AppINI()), c.ini) << "nothing is written";
    EXPECT_FALSE(fs::exists(gitea.Custom("https/cert.pem")));
    EXPECT_EQ(ReadText(compose), "services:\n  gitea: {}\n");
    EXPECT_EQ(gitea.Restarts(), 0);
  }
}

TEST_F(GiteaTargetTest, AFailedRestartPutsEverythingBack) {
  FakeGitea gitea;
  const int old_port = peers::FreePort(), new_port = peers::FreePort();
  const std::string ini = "[server]\nHTTP_PORT = " + std::to_string(old_port) + "\n";
  const fs::path compose = gitea.Dir() / "docker-compose.yml";
  const std::string compose_text = "services:\n  gitea:\n    image: g\n";
  ASSERT_TRUE(base::WriteFileAtomic(gitea.AppINI(), ini, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(compose, compose_text, base::FileMode::Public));
  ASSERT_TRUE(fs::create_directories(gitea.Custom("https")));
  ASSERT_TRUE(base::WriteFileAtomic(gitea.Custom("https/cert.pem"), "old cert\n", base::FileMode::Public));
  // The key file does not exist yet, and the certificate written names
  // another key than KEY_FILE will: the fake Gitea refuses to start.
  Options o = Base(gitea);
  o.update({{"enable_https", "yes"}, {"https_port", std::to_string(new_port)}, {"key_ref", "/nonexistent/key.pem"},
            {"compose_file", compose.string()}, {"compose_service", "gitea"}});
  const DockerFirst docker(gitea);
  auto r = Run(o, pki_);
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.gitea_not_up") << r.error().Message();
  EXPECT_NE(r.error().Message().find("gitea reload failed"), std::string::npos) << r.error().Message();
  EXPECT_EQ(gitea.Restarts(), 2) << "the restart ran again with the previous configuration";
  EXPECT_EQ(ReadText(gitea.AppINI()), ini);
  EXPECT_EQ(ReadText(compose), compose_text);
  EXPECT_EQ(ReadText(gitea.Custom("https/cert.pem")), "old cert\n");
  EXPECT_FALSE(fs::exists(gitea.Custom("https/key.pem"))) << "a new file is deleted";
  EXPECT_TRUE(fs::exists(gitea.AppINI().string() + ".before-quorvane"));
}

}  // namespace
}  // namespace quorvane::deploy
