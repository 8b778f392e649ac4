#include "peers/caddy.h"

#include <filesystem>
#include <map>
#include <vector>

namespace quorvane::peers {
namespace {

constexpr const char* kCaddyfile = "/etc/caddy/Caddyfile";
constexpr const char* kHome = "/var/lib/caddy";

}  // namespace

Result<std::unique_ptr<Caddy>> Caddy::Start(HostRoot& host, const CaddyOptions& options) {
  std::unique_ptr<Caddy> c(new Caddy());
  c->root_ = host.Root();
  std::error_code ec;
  std::filesystem::create_directories(host.Real(kHome), ec);
  if (ec) return Error("caddy: create " + host.Real(kHome) + ": " + ec.message());
  // Sites Caddy would obtain a certificate for ask no public CA: the ACME
  // directory is a closed loopback port.
  const std::string global = "{\n\tadmin 127.0.0.1:" + std::to_string(FreePort()) +
                             "\n\tskip_install_trust\n\tauto_https disable_redirects\n"
                             "\tacme_ca https://127.0.0.1:1/directory\n}\n\n";
  QV_RETURN_IF_ERROR(host.WriteFile(kCaddyfile, global + options.Sites));
  const std::string home = kHome;
  const std::map<std::string, std::string> env = {
      {"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}, {"XDG_CONFIG_HOME", home + "/.config"}};
  // validate provisions the sites as run does (the internal CA among them), so it needs the same environment.
  std::vector<std::string> validate = {"chroot", c->root_, "/usr/bin/env"};
  for (const auto& [k, v] : env) validate.push_back(k + "=" + v);
  validate.insert(validate.end(), {"/usr/bin/caddy", "validate", "--config", kCaddyfile});
  QV_RETURN_IF_ERROR(RunTool(validate));
  QV_RETURN_IF_ERROR(c->Launch({"chroot", c->root_, "/usr/bin/caddy", "run", "--config", kCaddyfile}, env));
  QV_RETURN_IF_ERROR(c->WaitReady(options.Port));
  return c;
}

std::string Caddy::ReloadCommand() const {
  // Without --address, reload asks the admin endpoint the Caddyfile names.
  return "chroot '" + root_ + "' /usr/bin/caddy reload --config " + kCaddyfile + " --force";
}

}  // namespace quorvane::peers
