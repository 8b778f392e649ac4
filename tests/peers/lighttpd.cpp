#include "peers/lighttpd.h"

#include <filesystem>

namespace quorvane::peers {
namespace {

constexpr const char* kConf = "/etc/lighttpd/lighttpd.conf";

}  // namespace

Result<std::unique_ptr<Lighttpd>> Lighttpd::Start(HostRoot& host, const LighttpdOptions& options) {
  std::unique_ptr<Lighttpd> l(new Lighttpd());
  std::error_code ec;
  std::filesystem::create_directories(host.Real("/var/www/html"), ec);
  if (ec) return Error("lighttpd: create the document root: " + ec.message());
  // Without server.errorlog its errors go to the peer's log.
  QV_RETURN_IF_ERROR(host.WriteFile(kConf, "server.document-root = \"/var/www/html\"\n"
                                           "server.pid-file = \"/run/lighttpd.pid\"\n"
                                           "server.bind = \"127.0.0.1\"\n"
                                           "server.port = " + std::to_string(FreePort()) + "\n"
                                           "include \"conf-enabled/*.conf\"\n"));
  for (const auto& [name, text] : options.Enabled) {
    QV_RETURN_IF_ERROR(host.WriteFile("/etc/lighttpd/conf-enabled/" + name, text));
  }
  QV_RETURN_IF_ERROR(RunTool({"chroot", host.Root(), "/usr/sbin/lighttpd", "-tt", "-f", kConf}));
  QV_RETURN_IF_ERROR(l->Launch({"chroot", host.Root(), "/usr/sbin/lighttpd", "-D", "-f", kConf}));
  for (int port : options.Ports) QV_RETURN_IF_ERROR(l->WaitReady(port));
  return l;
}

// chroot execs lighttpd, so the peer's process is lighttpd itself.
std::string Lighttpd::ReloadCommand() const { return "kill -USR1 " + std::to_string(Pid()); }

}  // namespace quorvane::peers
