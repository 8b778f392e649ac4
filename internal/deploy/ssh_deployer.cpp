#include "deploy/ssh_deployer_internal.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/hostport.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr auto kDialLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr auto kUploadLimit = std::chrono::seconds(120);
constexpr long long kDefaultReloadSeconds = 300;

// The path as one word for a POSIX shell.
std::string ShellQuoteSSH(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

quorvane::Result<sshOptions> parseSSHOptions(std::string_view name, std::string_view default_reload,
                                             const Options& options) {
  sshOptions out;
  out.Host = textValue(options, "host");
  out.User = textValue(options, "user");
  out.CertPath = textValue(options, "cert_path");
  out.KeyPath = textValue(options, "key_path");
  const std::pair<std::string_view, const std::string*> required[] = {
      {"host", &out.Host}, {"user", &out.User}, {"cert_path", &out.CertPath}, {"key_path", &out.KeyPath}};
  for (const auto& [key, value] : required) {
    if (value->empty()) return i18n::E("err.deploy.required", name, key);
  }
  if (textValue(options, "password").empty() && textValue(options, "private_key").empty()) {
    return i18n::E("err.deploy.ssh_auth", name);
  }
  if (textValue(options, "host_key").empty() && !isOn(options, "insecure_ignore_host_key")) {
    return i18n::E("err.deploy.ssh_host_key", name);
  }
  std::string port = textValue(options, "port");
  if (port.empty()) port = "22";
  out.Address = base::JoinHostPort(out.Host, port);
  out.Reload = textValue(options, "reload_command");
  if (out.Reload.empty()) out.Reload = std::string(default_reload);
  if (out.Reload == "none") out.Reload.clear();
  out.UseSudo = isOn(options, "use_sudo");
  long long seconds = intValue(options, "timeout_seconds", kDefaultReloadSeconds);
  out.ReloadTimeout = std::chrono::seconds(seconds > 0 ? seconds : kDefaultReloadSeconds);
  return out;
}

quorvane::Result<hostKeyCheck> hostKeyCallback(const Options& options) {
  if (isOn(options, "insecure_ignore_host_key")) {
    return hostKeyCheck{.Check = [](std::string_view, const sshrun::PublicKey&) { return Ok(); }, .Algorithms = ""};
  }
  const std::string text = textValue(options, "host_key");
  if (text.empty()) return i18n::E("err.deploy.ssh_no_host_key");
  // A known_hosts line starts with the host names; its last two fields are
  // the key type and the key.
  auto fields = base::Fields(text);
  std::string line = text;
  if (fields.size() >= 3) line = std::string(fields[fields.size() - 2]) + " " + std::string(fields.back());
  auto want = sshrun::PublicKey::ParseAuthorizedKey(line);
  if (!want) return i18n::Wrap(std::move(want).error(), "err.deploy.ssh_parse_host_key");
  hostKeyCheck out;
  out.Algorithms = want->HostKeyAlgorithms();
  out.Check = [want = *want](std::string_view, const sshrun::PublicKey& got) -> quorvane::Result<void> {
    if (!got.Equal(want)) return i18n::E("err.deploy.ssh_host_key_mismatch");
    return Ok();
  };
  return out;
}

quorvane::Result<sshrun::ClientConfig> clientConfig(const Options& options) {
  sshrun::ClientConfig config;
  if (auto password = textValue(options, "password"); !password.empty()) {
    config.Auth.push_back(sshrun::PasswordAuth{base::Secret(std::move(password))});
  }
  if (auto pem = textValue(options, "private_key"); !pem.empty()) {
    base::Secret key_pem(std::move(pem));
    base::Secret passphrase(textValue(options, "key_passphrase"));
    auto key = sshrun::PrivateKey::Parse(key_pem, passphrase.Empty() ? nullptr : &passphrase);
    if (!key) return i18n::Wrap(std::move(key).error(), "err.deploy.ssh_parse_key");
    config.Auth.push_back(sshrun::PublicKeyAuth{std::move(*key)});
  }
  QV_ASSIGN_OR_RETURN(hostKeyCheck check, hostKeyCallback(options));
  config.HostKeyCheck = std::move(check.Check);
  config.HostKeyAlgorithms = std::move(check.Algorithms);
  config.User = textValue(options, "user");
  return config;
}

quorvane::Result<std::string> uploadCommand(std::string_view path, bool sudo, std::string_view mode) {
  if (path.empty()) return i18n::E("err.deploy.ssh_empty_path");
  const std::string quoted = ShellQuoteSSH(path);
  // The file is created owner-only: a new key must never be readable by
  // others before chmod has run.
  return "umask 077; " + std::string(sudo ? "sudo tee" : "tee") + " " + quoted + " >/dev/null && " +
         (sudo ? "sudo chmod" : "chmod") + " " + std::string(mode) + " " + quoted;
}

quorvane::Result<void> uploadFile(const base::Context& ctx, sshrun::Client& client, std::string_view path,
                                  std::string_view data, bool sudo, std::string_view mode) {
  QV_ASSIGN_OR_RETURN(std::string command, uploadCommand(path, sudo, mode));
  sshrun::RunResult r = sshrun::Run(ctx, client, command, data, kUploadLimit);
  if (!r.Err) return Ok();
  std::string text = r.Err->Message() + ": " + std::string(base::TrimSpace(r.Out));
  return Error::WithCause(std::move(text), std::move(*r.Err));
}

quorvane::Result<void> sshDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(parseSSHOptions(name_, default_reload_, options));
  return Ok();
}

quorvane::Result<Result> sshDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                             const Options& options) const {
  QV_ASSIGN_OR_RETURN(sshOptions opts, parseSSHOptions(name_, default_reload_, options));
  QV_ASSIGN_OR_RETURN(sshrun::ClientConfig config, clientConfig(options));

  auto conn = sshrun::Dial(ctx, opts.Address, kDialLimit);
  if (!conn) return i18n::E("err.deploy.ssh_dial", name_, opts.Address, std::move(conn).error());
  auto client = sshrun::Handshake(ctx, std::move(*conn), opts.Address, std::move(config), kHandshakeLimit);
  if (!client) return i18n::E("err.deploy.ssh_handshake", name_, std::move(client).error());

  // The certificate with its issuer chain, unless the stored certificate
  // holds its chain already; joined on a line of its own.
  const std::string cert = fullchainPEM(bundle.CertificatePEM, bundle.IssuerPEM);
  if (auto up = uploadFile(ctx, *client, opts.CertPath, cert, opts.UseSudo, "0644"); !up) {
    return i18n::E("err.deploy.ssh_upload_cert", name_, std::move(up).error());
  }
  if (auto up = uploadFile(ctx, *client, opts.KeyPath, bundle.PrivateKeyPEM.View(), opts.UseSudo, "0600"); !up) {
    return i18n::E("err.deploy.ssh_upload_key", name_, std::move(up).error());
  }
  if (opts.Reload.empty()) return done("msg.deploy.ssh_uploaded", name_, bundle.Domain, opts.Host);

  const std::string command = opts.UseSudo ? "sudo " + opts.Reload : opts.Reload;
  sshrun::RunResult r = sshrun::Run(ctx, *client, command, std::nullopt, opts.ReloadTimeout);
  if (r.Err) return i18n::E("err.deploy.reload_failed", name_, r.Out, std::move(*r.Err));
  return done("msg.deploy.ssh_reloaded", name_, bundle.Domain, opts.Host);
}

}  // namespace quorvane::deploy
