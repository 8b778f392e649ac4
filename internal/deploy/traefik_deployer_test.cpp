#include "deploy/traefik_deployer_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "base/file.h"
#include "base/wait_testing.h"
#include "deploy/target_testing.h"
#include "deploy/traefik_deployer.h"
#include "i18n/message_testing.h"
#include "peers/peer.h"
#include "peers/tls_probe.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::ModeOf;
using testing::ReadText;

// Traefik's file provider as far as the target relies on it: it reads the
// dynamic file (tls.certificates[].certFile/keyFile and
// tls.stores.default.defaultCertificate only; any other key is refused),
// insists on readable files whose key matches the certificate, serves the
// pair with openssl s_server, and loads the file again when a new one is
// renamed over it.
class FakeTraefik final : public peers::Peer {
 public:
  explicit FakeTraefik(fs::path dynamic_file) : Peer("traefik"), file_(std::move(dynamic_file)), port_(peers::FreePort()) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(inotify_, file_.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FakeTraefik() override { ::close(inotify_); }

  int Port() const { return port_; }

  // Reads the file and serves what it names.
  quorvane::Result<void> Load() {
    QV_ASSIGN_OR_RETURN(auto pair, Parse());
    QV_RETURN_IF_ERROR(CheckPair(pair.first, pair.second));
    Stop();
    QV_RETURN_IF_ERROR(Launch(std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
                               "-cert", pair.first, "-key", pair.second, "-www"}));
    return WaitReady(port_);
  }

  // Waits for the next rename over the file, then loads it. A file written
  // in place would count as a failure: Traefik could read half of it.
  quorvane::Result<void> WaitReload() {
    const auto until = std::chrono::steady_clock::now() + base::testing::kWaitLimit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{.fd = inotify_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || file_.filename() != ev->name) continue;
        if ((ev->mask & IN_CLOSE_WRITE) != 0) return Error("the dynamic file was written in place");
        if ((ev->mask & IN_MOVED_TO) != 0) return Load();
      }
    }
    return Error("no new dynamic file arrived");
  }

 private:
  static quorvane::Result<void> OnlyKeys(const YAML::Node& node, std::initializer_list<std::string_view> allowed,
                               std::string_view where) {
    if (!node.IsMap()) return Error(std::string(where) + " is no mapping");
    for (const auto& kv : node) {
      const std::string key = kv.first.as<std::string>();
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return Error("field not found, node: " + key + " in " + std::string(where));
      }
    }
    return Ok();
  }

  static quorvane::Result<std::pair<std::string, std::string>> PairOf(const YAML::Node& node, std::string_view where) {
    QV_RETURN_IF_ERROR(OnlyKeys(node, {"certFile", "keyFile"}, where));
    if (!node["certFile"] || !node["keyFile"]) return Error(std::string(where) + " lacks certFile or keyFile");
    return std::pair{node["certFile"].as<std::string>(), node["keyFile"].as<std::string>()};
  }

  quorvane::Result<std::pair<std::string, std::string>> Parse() const {
    try {
      const YAML::Node root = YAML::LoadFile(file_.string());
      QV_RETURN_IF_ERROR(OnlyKeys(root, {"tls"}, "root"));
      const YAML::Node tls = root["tls"];
      QV_RETURN_IF_ERROR(OnlyKeys(tls, {"certificates", "stores"}, "tls"));
      std::optional<std::pair<std::string, std::string>> serve;
      for (const auto& entry : tls["certificates"]) {
        QV_ASSIGN_OR_RETURN(auto pair, PairOf(entry, "certificates"));
        QV_RETURN_IF_ERROR(CheckPair(pair.first, pair.second));
        if (!serve) serve = pair;
      }
      if (const YAML::Node stores = tls["stores"]) {
        QV_RETURN_IF_ERROR(OnlyKeys(stores, {"default"}, "stores"));
        QV_RETURN_IF_ERROR(OnlyKeys(stores["default"], {"defaultCertificate"}, "stores.default"));
        QV_ASSIGN_OR_RETURN(auto pair, PairOf(stores["default"]["defaultCertificate"], "defaultCertificate"));
        serve = pair;
      }
      if (!serve) return Error("no certificate in the dynamic file");
      return *serve;
    } catch (const YAML::Exception& e) {
      return Error(std::string("yaml: ") + e.what());
    }
  }

  static quorvane::Result<void> CheckPair(const std::string& cert_file, const std::string& key_file) {
    FILE* cf = std::fopen(cert_file.c_str(), "r");
    if (cf == nullptr) return Error("cannot read " + cert_file);
    X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    std::fclose(cf);
    FILE* kf = std::fopen(key_file.c_str(), "r");
    EVP_PKEY* key = kf != nullptr ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (kf != nullptr) std::fclose(kf);
    const bool ok = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return Error("tls: private key does not match public key of " + cert_file);
    return Ok();
  }

  fs::path file_;
  int port_;
  int inotify_ = -1;
};

class TraefikTargetTest : public testing::TargetTest {
 protected:
  Bundle MakeBundle(const testing::TestPKI& pki) const { return testing::BundleOf(pki, pki.IntermediatePEM); }
  Options Base() const {
    return {{"cert_path", Path("certs/site.crt").string()}, {"key_path", Path("certs/site.key").string()}};
  }
  quorvane::Result<Result> Run(const Options& extra) const {
    Options o = Base();
    o.update(extra);
    return target_.Deploy(ctx_, MakeBundle(pki_), o);
  }

  TraefikDeployer target_;
};

TEST_F(TraefikTargetTest, ValidatesPathsAndTheFileKind) {
  const struct {
    std::string_view name;
    Options options;
    std::string key;  // empty: valid
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "no cert_path", .options = {{"key_path", "/k"}}, .key = "err.deploy.required", .args = {"traefik", "cert_path"}},
      {.name = "no key_path", .options = {{"cert_path", "/c"}}, .key = "err.deploy.required", .args = {"traefik", "key_path"}},
      {.name = "yml in capitals", .options = {{"cert_path", "/c"}, {"key_path", "/k"}, {"dynamic_file", "/d/Q.YML"}},
       .key = "", .args = {}},
      {.name = "yaml", .options = {{"cert_path", "/c"}, {"key_path", "/k"}, {"dynamic_file", "/d/q.yaml"}}, .key = "", .args = {}},
      {.name = "json", .options = {{"cert_path", "/c"}, {"key_path", "/k"}, {"dynamic_file", "/d/q.json"}},
       .key = "err.deploy.traefik_yaml", .args = {}},
      {.name = "no extension", .options = {{"cert_path", "/c"}, {"key_path", "/k"}, {"dynamic_file", "/d.yml/q"}},
       .key = "err.deploy.traefik_yaml", .args = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ExpectOutcome(target_.Validate(c.options), c.key, c.args);
  }
}

TEST_F(TraefikTargetTest, WritesOnlyThePEMFilesWithoutADynamicFile) {
  ASSERT_TRUE(fs::create_directories(Path("old")));
  auto r = Run({{"takeover_file", Path("old/tls.yml").string()}, {"reload_command", "none"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "traefik certificate for example.com written");
  EXPECT_EQ(ReadText(Path("certs/site.crt")), fullchainPEM(pki_.LeafPEM, pki_.IntermediatePEM));
  EXPECT_EQ(ReadText(Path("certs/site.key")), pki_.LeafKeyPEM);
  EXPECT_EQ(ModeOf(Path("certs/site.crt")), 0644u);
  EXPECT_EQ(ModeOf(Path("certs/site.key")), 0600u);
  EXPECT_EQ(ModeOf(Path("certs")), 0755u);
  EXPECT_TRUE(fs::is_empty(Path("old")));
}

TEST_F(TraefikTargetTest, WritesTheDynamicFile) {
  const struct {
    std::string_view name;
    Options extra;
    std::string cert, key;
    bool stores;
  } kCases[] = {
      {.name = "own paths", .extra = Options::object(), .cert = Path("certs/site.crt").string(),
       .key = Path("certs/site.key").string(), .stores = false},
      {.name = "container paths and default", .extra = {{"traefik_cert_path", "/certs/a b.crt"},
                                                        {"traefik_key_path", "/certs/a: b.key"}, {"default_certificate", "yes"}},
       .cert = "/certs/a b.crt", .key = "/certs/a: b.key", .stores = true},
  };
  const fs::path dynamic = Path("dynamic/quorvane.yml");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options extra = {{"dynamic_file", dynamic.string()}};
    extra.update(c.extra);
    auto r = Run(extra);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "traefik certificate for example.com written; " + dynamic.string() + " updated");
    const std::string text = ReadText(dynamic);
    EXPECT_EQ(ModeOf(dynamic), 0644u);
    EXPECT_FALSE(fs::exists(dynamic.string() + ".quorvane-tmp"));
    x509Ptr leaf = parseLeaf(pki_.LeafPEM);
    ASSERT_TRUE(leaf);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(first.starts_with("# Managed by Quorvane: certificate for example.com, serial " + pki_.LeafSerialHex +
                                  ", valid until 20"))
        << first;
    EXPECT_TRUE(first.ends_with("Z.")) << first;
    EXPECT_NE(text.find("\n# Quorvane rewrites this file on every renewal; changes made here are lost.\n"),
              std::string::npos);
    const YAML::Node doc = YAML::Load(text);
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc["tls"]["certificates"].size(), 1u);
    EXPECT_EQ(doc["tls"]["certificates"][0]["certFile"].as<std::string>(), c.cert);
    EXPECT_EQ(doc["tls"]["certificates"][0]["keyFile"].as<std::string>(), c.key);
    EXPECT_EQ(doc["tls"].size(), c.stores ? 2u : 1u);
    if (c.stores) {
      EXPECT_EQ(doc["tls"]["stores"]["default"]["defaultCertificate"]["certFile"].as<std::string>(), c.cert);
      EXPECT_EQ(doc["tls"]["stores"]["default"]["defaultCertificate"]["keyFile"].as<std::string>(), c.key);
    }
    EXPECT_EQ(text.find('{'), std::string::npos) << "block style";
  }
}

TEST_F(TraefikTargetTest, LeavesFilesItDidNotWrite) {
  const fs::path dynamic = Path("dynamic/tls.yml");
  ASSERT_TRUE(fs::create_directories(dynamic.parent_path()));
  const struct {
    std::string_view name;
    std::function<void()> prepare;
    std::string key;
  } kCases[] = {
      {.name = "foreign file", .prepare = [&] { ASSERT_TRUE(base::WriteFileAtomic(dynamic, "tls: {}\n", base::FileMode::Public)); },
       .key = "err.deploy.traefik_foreign"},
      {.name = "empty file", .prepare = [&] { ASSERT_TRUE(base::WriteFileAtomic(dynamic, "", base::FileMode::Public)); },
       .key = "err.deploy.traefik_foreign"},
      {.name = "marker cut short", .prepare = [&] { ASSERT_TRUE(base::WriteFileAtomic(dynamic, "# Managed by Quorvan", base::FileMode::Public)); },
       .key = "err.deploy.traefik_foreign"},
      {.name = "directory", .prepare = [&] { ASSERT_TRUE(fs::create_directory(dynamic)); }, .key = "err.deploy.read"},
      {.name = "fifo", .prepare = [&] { ASSERT_EQ(::mkfifo(dynamic.c_str(), 0644), 0); }, .key = "err.deploy.read"},
      {.name = "link to a foreign file",
       .prepare = [&] {
         ASSERT_TRUE(base::WriteFileAtomic(Path("foreign.yml"), "http: {}\n", base::FileMode::Public));
         fs::create_symlink(Path("foreign.yml"), dynamic);
       },
       .key = "err.deploy.traefik_foreign"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dynamic);
    fs::remove_all(Path("certs"));
    c.prepare();
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dynamic.parent_path())) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();
    const bool regular = fs::is_regular_file(dynamic);
    const std::string content = regular ? ReadText(dynamic) : "";
    auto r = Run({{"dynamic_file", dynamic.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key) << r.error().Message();
    EXPECT_EQ(ArgsOf(r.error()).at(0), dynamic.string());
    EXPECT_TRUE(fs::exists(Path("certs/site.crt"))) << "the PEM files come first";
    EXPECT_EQ(listing(), before) << "nothing new beside the file";
    if (regular) { EXPECT_EQ(ReadText(dynamic), content); }
  }
  EXPECT_EQ(ReadText(Path("foreign.yml")), "http: {}\n");
}

TEST_F(TraefikTargetTest, RewritesItsOwnFile) {
  const fs::path dynamic = Path("dynamic/q.yaml");
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    auto r = Run({{"dynamic_file", dynamic.string()}});
    ASSERT_TRUE(r) << r.error().Message();
  }
}

TEST_F(TraefikTargetTest, RetiresOnlyAFileThatHoldsNothingElse) {
  const fs::path dynamic = Path("dynamic/quorvane.yml");
  const fs::path takeover = Path("dynamic/tls.yml");
  const std::string cert = Path("certs/site.crt").string(), key = Path("certs/site.key").string();
  const std::string refs = "tls:\n  certificates:\n    - certFile: " + cert + "\n      keyFile: " + key + "\n";
  const std::string two_refs = refs + "    - {certFile: '" + cert + "', keyFile: \"" + key + "\"}\n";
  const std::string held = " holds more than this certificate, left in place (Traefik loads the certificate twice, "
                           "which is harmless)";
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 12; i++) {
    std::string p = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p + ", " + p + ", " + p + ", " + p + "]\n";
  }
  const struct {
    std::string_view name;
    std::string content;  // empty: none written
    Options extra;
    std::string takeover_option;  // empty: takeover
    std::string want;             // the result message's tail
    bool retired;
  } kCases[] = {
      {.name = "only references", .content = refs, .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + " retired as tls.yml.replaced-by-quorvane", .retired = true},
      {.name = "two references", .content = two_refs, .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + " retired as tls.yml.replaced-by-quorvane", .retired = true},
      {.name = "stores too", .content = refs + "  stores:\n    default: {}\n", .extra = Options::object(),
       .takeover_option = "", .want = takeover.string() + held, .retired = false},
      {.name = "router", .content = refs + "http:\n  routers: {}\n", .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + held, .retired = false},
      {.name = "another certificate", .content = refs + "    - {certFile: /x.crt, keyFile: " + key + "}\n",
       .extra = Options::object(), .takeover_option = "", .want = takeover.string() + held, .retired = false},
      {.name = "extra key in an entry", .content = "tls:\n  certificates:\n    - {certFile: " + cert + ", keyFile: " + key +
                                                   ", stores: [default]}\n",
       .extra = Options::object(), .takeover_option = "", .want = takeover.string() + held, .retired = false},
      {.name = "empty list", .content = "tls:\n  certificates: []\n", .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + held, .retired = false},
      {.name = "not YAML", .content = "tls: [", .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + held, .retired = false},
      {.name = "alias bomb", .content = laughs + refs, .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + held, .retired = false},
      {.name = "references the host paths, Traefik sees others", .content = refs,
       .extra = {{"traefik_cert_path", "/certs/c.crt"}, {"traefik_key_path", "/certs/c.key"}}, .takeover_option = "",
       .want = takeover.string() + held, .retired = false},
      {.name = "references Traefik's paths",
       .content = "tls:\n  certificates:\n    - certFile: /certs/c.crt\n      keyFile: " + key + "\n",
       .extra = {{"traefik_cert_path", "/certs/c.crt"}}, .takeover_option = "",
       .want = takeover.string() + " retired as tls.yml.replaced-by-quorvane", .retired = true},
      {.name = "managed by us", .content = "# Managed by Quorvane: elsewhere.\n" + refs, .extra = Options::object(),
       .takeover_option = "", .want = takeover.string() + " is managed by Quorvane, left in place", .retired = false},
      {.name = "gone", .content = "", .extra = Options::object(), .takeover_option = "",
       .want = takeover.string() + " is gone already", .retired = false},
      {.name = "the managed file itself", .content = "", .extra = Options::object(),
       .takeover_option = Path("dynamic//quorvane.yml").string(),
       .want = "takeover file is the managed file itself, nothing to retire", .retired = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("dynamic"));
    ASSERT_TRUE(fs::create_directories(Path("dynamic")));
    if (!c.content.empty()) { ASSERT_TRUE(base::WriteFileAtomic(takeover, c.content, base::FileMode::Public)); }
    Options extra = {{"dynamic_file", dynamic.string()},
                     {"takeover_file", c.takeover_option.empty() ? takeover.string() : c.takeover_option}};
    extra.update(c.extra);
    auto r = Run(extra);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Message.ends_with("; " + c.want)) << r->Message;
    EXPECT_EQ(fs::exists(takeover.string() + ".replaced-by-quorvane"), c.retired);
    if (!c.content.empty()) { EXPECT_EQ(fs::exists(takeover), !c.retired); }
    if (c.retired) { EXPECT_EQ(ReadText(takeover.string() + ".replaced-by-quorvane"), c.content); }
  }
}

TEST_F(TraefikTargetTest, TakeoverThatCannotBeReadStays) {
  const fs::path dynamic = Path("dynamic/quorvane.yml");
  const fs::path takeover = Path("dynamic/tls.yml");
  const struct {
    std::string_view name;
    std::function<void()> prepare;
    std::string want;
  } kCases[] = {
      {.name = "directory", .prepare = [&] { ASSERT_TRUE(fs::create_directories(takeover)); },
       .want = "could not read " + takeover.string() + ": " + base::ErrnoText(EISDIR)},
      {.name = "fifo", .prepare = [&] { ASSERT_EQ(::mkfifo(takeover.c_str(), 0644), 0); },
       .want = "could not read " + takeover.string() + ": not a regular file"},
      {.name = "link to nowhere", .prepare = [&] { fs::create_symlink(Path("nowhere"), takeover); },
       .want = takeover.string() + " is gone already"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("dynamic"));
    ASSERT_TRUE(fs::create_directories(Path("dynamic")));
    c.prepare();
    auto r = Run({{"dynamic_file", dynamic.string()}, {"takeover_file", takeover.string()}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Message.ends_with("; " + c.want)) << r->Message;
    EXPECT_TRUE(fs::exists(fs::symlink_status(takeover)));
  }
}

TEST_F(TraefikTargetTest, ReloadsOnlyWithACommand) {
  const fs::path mark = Path("reloaded");
  const struct {
    std::string_view name;
    Options reload;
    bool ran;
  } kCases[] = {
      {.name = "empty", .reload = {{"reload_command", ""}}, .ran = false},
      {.name = "none", .reload = {{"reload_command", "none"}}, .ran = false},
      {.name = "command", .reload = {{"reload_command", "touch '" + mark.string() + "'"}}, .ran = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(mark);
    auto r = Run(c.reload);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message.ends_with(" and reloaded"), c.ran) << r->Message;
    EXPECT_EQ(fs::exists(mark), c.ran);
  }
  auto failed = Run({{"reload_command", "exit 9"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(KeyOf(failed.error()), "err.deploy.reload_failed");
}

TEST_F(TraefikTargetTest, FileProviderServesTheRedeployedCertificate) {
  if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  const fs::path dynamic = Path("dynamic/quorvane.yml");
  const Options options = [&] {
    Options o = Base();
    o["dynamic_file"] = dynamic.string();
    o["default_certificate"] = "yes";
    return o;
  }();
  auto first = target_.Deploy(ctx_, MakeBundle(pki_), options);
  ASSERT_TRUE(first) << first.error().Message();
  FakeTraefik traefik(dynamic);
  ASSERT_TRUE(traefik.Load());
  ASSERT_TRUE(peers::WaitForServedSerial(traefik.Port(), "example.com", pki_.LeafSerialHex));

  const testing::TestPKI renewed = testing::MakeTestPKI();
  auto second = target_.Deploy(ctx_, MakeBundle(renewed), options);
  ASSERT_TRUE(second) << second.error().Message();
  auto reloaded = traefik.WaitReload();
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  auto served = peers::WaitForServedSerial(traefik.Port(), "example.com", renewed.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
}

}  // namespace
}  // namespace quorvane::deploy
