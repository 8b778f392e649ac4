#include "deploy/ssh_deployer_internal.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/random.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

struct TestKey {
  std::string PublicLine;  // "ssh-ed25519 AAAA..."
  std::string PrivatePEM;
  std::string EncryptedPEM;  // passphrase "pass"
  sshrun::PublicKey Public() const { return *sshrun::PublicKey::ParseAuthorizedKey(PublicLine); }
};

TestKey MakeKey() {
  ssh_key key = nullptr;
  QV_CHECK(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) == SSH_OK, "the library generates keys");
  TestKey out;
  char* text = nullptr;
  QV_CHECK(ssh_pki_export_pubkey_base64(key, &text) == SSH_OK, "a generated key exports");
  out.PublicLine = std::string("ssh-ed25519 ") + text;
  ssh_string_free_char(text);
  QV_CHECK(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) == SSH_OK, "exports");
  out.PrivatePEM = text;
  ssh_string_free_char(text);
  QV_CHECK(ssh_pki_export_privkey_base64(key, "pass", nullptr, nullptr, &text) == SSH_OK, "exports");
  out.EncryptedPEM = text;
  ssh_string_free_char(text);
  ssh_key_free(key);
  return out;
}

const TestKey& Key() {
  static const TestKey k = MakeKey();
  return k;
}

Options Complete() {
  return {{"host", "h.example"}, {"user", "deploy"}, {"password", "pw"}, {"host_key", Key().PublicLine},
          {"cert_path", "/c"},   {"key_path", "/k"}};
}

Options Without(Options o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) o.erase(k);
  return o;
}

Options With(Options o, const char* key, nlohmann::json value) {
  o[key] = std::move(value);
  return o;
}

TEST(SSHTargetTest, ValidationOrder) {
  const struct {
    std::string_view name;
    Options options;
    std::string key;  // empty: valid
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "complete", .options = Complete()},
      {.name = "nothing", .options = Options(), .key = "err.deploy.required", .args = {"ssh", "host"}},
      {.name = "user before password and host_key",
       .options = Without(Complete(), {"user", "password", "host_key"}),
       .key = "err.deploy.required",
       .args = {"ssh", "user"}},
      {.name = "host as a number", .options = With(Complete(), "host", 1), .key = "err.deploy.required",
       .args = {"ssh", "host"}},
      {.name = "cert_path before key_path", .options = Without(Complete(), {"cert_path", "key_path"}),
       .key = "err.deploy.required", .args = {"ssh", "cert_path"}},
      {.name = "key_path", .options = Without(Complete(), {"key_path"}), .key = "err.deploy.required",
       .args = {"ssh", "key_path"}},
      {.name = "password before host_key", .options = Without(Complete(), {"password", "host_key"}),
       .key = "err.deploy.ssh_auth", .args = {"ssh"}},
      {.name = "a private key instead of a password",
       .options = With(Without(Complete(), {"password"}), "private_key", "x")},
      {.name = "empty password", .options = With(Complete(), "password", ""), .key = "err.deploy.ssh_auth",
       .args = {"ssh"}},
      {.name = "host_key last", .options = Without(Complete(), {"host_key"}), .key = "err.deploy.ssh_host_key",
       .args = {"ssh"}},
      {.name = "insecure switch", .options = With(Without(Complete(), {"host_key"}), "insecure_ignore_host_key", true)},
      {.name = "insecure switch as text", .options = With(Without(Complete(), {"host_key"}), "insecure_ignore_host_key", "on")},
      {.name = "insecure switch is strict",
       .options = With(Without(Complete(), {"host_key"}), "insecure_ignore_host_key", "TRUE"),
       .key = "err.deploy.ssh_host_key", .args = {"ssh"}},
  };
  const sshDeployer target("ssh", "");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = target.Validate(c.options);
    if (c.key.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(KeyOf(v.error()), c.key);
    EXPECT_EQ(ArgsOf(v.error()), c.args);
  }
  auto named = sshDeployer("nginx-ssh", "nginx -s reload").Validate(Without(Complete(), {"user"}));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "nginx-ssh deployer requires a non-empty \"user\"");
}

TEST(SSHTargetTest, AddressReloadAndTimeout) {
  const struct {
    std::string_view name;
    Options options;
    std::string default_reload;
    std::string address;
    std::string reload;
    bool sudo;
    long long timeout;
  } kCases[] = {
      {.name = "defaults", .options = Complete(), .default_reload = "nginx -s reload", .address = "h.example:22",
       .reload = "nginx -s reload", .timeout = 300},
      {.name = "IPv6 in brackets", .options = With(With(Complete(), "host", "::1"), "port", "2222"),
       .address = "[::1]:2222", .timeout = 300},
      {.name = "numeric port ignored", .options = With(Complete(), "port", 2222), .address = "h.example:22",
       .timeout = 300},
      {.name = "empty port", .options = With(Complete(), "port", ""), .address = "h.example:22", .timeout = 300},
      {.name = "reload none", .options = With(Complete(), "reload_command", "none"),
       .default_reload = "apachectl graceful", .address = "h.example:22", .timeout = 300},
      {.name = "empty reload takes the default", .options = With(Complete(), "reload_command", ""),
       .default_reload = "apachectl graceful", .address = "h.example:22", .reload = "apachectl graceful",
       .timeout = 300},
      {.name = "own reload, sudo", .options = With(With(Complete(), "reload_command", "x"), "use_sudo", "yes"),
       .address = "h.example:22", .reload = "x", .sudo = true, .timeout = 300},
      {.name = "sudo is strict", .options = With(Complete(), "use_sudo", "Yes"), .address = "h.example:22",
       .timeout = 300},
      {.name = "timeout 0", .options = With(Complete(), "timeout_seconds", 0), .address = "h.example:22",
       .timeout = 300},
      {.name = "timeout negative", .options = With(Complete(), "timeout_seconds", -5), .address = "h.example:22",
       .timeout = 300},
      {.name = "timeout text", .options = With(Complete(), "timeout_seconds", "45s"), .address = "h.example:22",
       .timeout = 45},
      {.name = "timeout float", .options = With(Complete(), "timeout_seconds", 10.9), .address = "h.example:22",
       .timeout = 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = parseSSHOptions("ssh", c.default_reload, c.options);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->Address, c.address);
    EXPECT_EQ(o->Reload, c.reload);
    EXPECT_EQ(o->UseSudo, c.sudo);
    EXPECT_EQ(o->ReloadTimeout.count(), c.timeout);
  }
}

TEST(SSHTargetTest, HostKeyForms) {
  const TestKey& k = Key();
  const std::string other = MakeKey().PublicLine;
  const struct {
    std::string_view name;
    Options options;
    std::string key;       // empty: a check results
    bool accepts_other;    // the check's verdict on another key
  } kCases[] = {
      {.name = "known_hosts line", .options = {{"host_key", "[10.0.0.1]:22 " + k.PublicLine}}},
      {.name = "type and key", .options = {{"host_key", k.PublicLine}}},
      {.name = "several host names", .options = {{"host_key", "h,10.0.0.1\t" + k.PublicLine + "\n"}}},
      {.name = "comment after the key", .options = {{"host_key", "h " + k.PublicLine + " comment"}},
       .key = "err.deploy.ssh_parse_host_key"},
      {.name = "random Base64",
       .options = {{"host_key", "ssh-ed25519 " + base::EncodeBase64(*base::RandomBytes(51))}},
       .key = "err.deploy.ssh_parse_host_key"},
      {.name = "key alone", .options = {{"host_key", k.PublicLine.substr(12)}}, .key = "err.deploy.ssh_parse_host_key"},
      {.name = "none", .options = Options::object(), .key = "err.deploy.ssh_no_host_key"},
      {.name = "not text", .options = {{"host_key", 5}}, .key = "err.deploy.ssh_no_host_key"},
      {.name = "insecure", .options = {{"insecure_ignore_host_key", "1"}}, .accepts_other = true},
      {.name = "insecure wins over a key", .options = {{"insecure_ignore_host_key", true}, {"host_key", k.PublicLine}},
       .accepts_other = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto check = hostKeyCallback(c.options);
    if (!c.key.empty()) {
      ASSERT_FALSE(check);
      EXPECT_EQ(KeyOf(check.error()), c.key);
      continue;
    }
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->Algorithms, c.accepts_other ? "" : "ssh-ed25519");
    EXPECT_TRUE(check->Check("h:22", k.Public()));
    auto verdict = check->Check("h:22", *sshrun::PublicKey::ParseAuthorizedKey(other));
    EXPECT_EQ(verdict.has_value(), c.accepts_other);
    if (!verdict) {
      EXPECT_EQ(KeyOf(verdict.error()), "err.deploy.ssh_host_key_mismatch");
      EXPECT_EQ(verdict.error().Message(), "host key mismatch: target key does not match configured host_key");
    }
  }
}

TEST(SSHTargetTest, ClientConfigKeys) {
  const TestKey& k = Key();
  const struct {
    std::string_view name;
    Options options;
    std::size_t methods;  // authentication methods
    std::string key;      // expected error key; empty: valid
  } kCases[] = {
      {.name = "password only", .options = Complete(), .methods = 1},
      {.name = "password and key", .options = With(Complete(), "private_key", k.PrivatePEM), .methods = 2},
      {.name = "encrypted key with passphrase",
       .options = With(With(Complete(), "private_key", k.EncryptedPEM), "key_passphrase", "pass"), .methods = 2},
      {.name = "encrypted key without passphrase", .options = With(Complete(), "private_key", k.EncryptedPEM),
       .key = "err.deploy.ssh_parse_key"},
      {.name = "garbage key", .options = With(Complete(), "private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nzz\n"),
       .key = "err.deploy.ssh_parse_key"},
      {.name = "truncated key",
       .options = With(Complete(), "private_key", k.PrivatePEM.substr(0, k.PrivatePEM.size() / 2)),
       .key = "err.deploy.ssh_parse_key"},
      {.name = "key error before host key error",
       .options = With(Without(Complete(), {"host_key"}), "private_key", "junk"), .key = "err.deploy.ssh_parse_key"},
      {.name = "host key error unchanged", .options = With(Complete(), "host_key", "ssh-ed25519 AAAA"),
       .key = "err.deploy.ssh_parse_host_key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = clientConfig(c.options);
    if (!c.key.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(KeyOf(config.error()), c.key);
      continue;
    }
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->User, "deploy");
    ASSERT_EQ(config->Auth.size(), c.methods);
    EXPECT_TRUE(std::holds_alternative<sshrun::PasswordAuth>(config->Auth[0]));
    if (c.methods == 2) {
      EXPECT_TRUE(std::holds_alternative<sshrun::PublicKeyAuth>(config->Auth[1]));
    }
    EXPECT_EQ(config->HostKeyAlgorithms, "ssh-ed25519");
  }
  auto parse = clientConfig(With(Complete(), "private_key", k.EncryptedPEM));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Message(), "parse private_key: ssh: this private key is passphrase protected");
}

TEST(SSHTargetTest, UploadCommand) {
  const struct {
    std::string_view name;
    std::string path;
    bool sudo;
    std::string mode;
    std::string want;
  } kCases[] = {
      {.name = "plain", .path = "/etc/ssl/site.crt", .mode = "0644",
       .want = "umask 077; tee '/etc/ssl/site.crt' >/dev/null && chmod 0644 '/etc/ssl/site.crt'"},
      {.name = "sudo", .path = "/k", .sudo = true, .mode = "0600",
       .want = "umask 077; sudo tee '/k' >/dev/null && sudo chmod 0600 '/k'"},
      {.name = "quote and blanks", .path = "/a b/it's $(x)", .mode = "0600",
       .want = "umask 077; tee '/a b/it'\\''s $(x)' >/dev/null && chmod 0600 '/a b/it'\\''s $(x)'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cmd = uploadCommand(c.path, c.sudo, c.mode);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(*cmd, c.want);
  }
  auto empty = uploadCommand("", false, "0644");
  ASSERT_FALSE(empty);
  EXPECT_EQ(KeyOf(empty.error()), "err.deploy.ssh_empty_path");
  EXPECT_EQ(empty.error().Message(), "empty destination path");
}

TEST(SSHTargetTest, DialFailureNamesTypeAndAddress) {
  const sshDeployer target("apache-ssh", "apachectl graceful");
  Bundle bundle{.Domain = "example.com", .CertificatePEM = "c", .PrivateKeyPEM = base::Secret(std::string("k"))};
  auto r = target.Deploy(base::Context::Background(), bundle,
                         With(With(Complete(), "host", "127.0.0.1"), "port", "1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.ssh_dial");
  EXPECT_EQ(r.error().Message(), "apache-ssh dial 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace quorvane::deploy
