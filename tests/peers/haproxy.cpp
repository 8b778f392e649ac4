#include "peers/haproxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <system_error>
#include <thread>

#include "base/file.h"

namespace quorvane::peers {
namespace {

// Whether the master's command socket answers "show proc".
bool MasterAnswers(const std::filesystem::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kCmd[] = "show proc\n";
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::write(fd, kCmd, sizeof kCmd - 1) == static_cast<ssize_t>(sizeof kCmd - 1)) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ok = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("master") != std::string_view::npos;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<HAProxy>> HAProxy::Start(const HAProxyOptions& options) {
  std::unique_ptr<HAProxy> h(new HAProxy());
  const auto d = h->Dir();
  std::error_code ec;
  std::filesystem::create_directories(d / "ssl", ec);
  if (ec) return Error("haproxy: create ssl folder: " + ec.message());
  QV_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(options.PEMFile));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(h->PEMPath(), pem, base::FileMode::OwnerOnly));
  h->https_port_ = FreePort();
  const std::string ds = d.string();
  std::string conf = "global\n"
                     "    log stderr format iso local0 info\n"
                     "    stats socket " + ds + "/admin.sock mode 600 level admin\n"
                     "    nbthread 1\n"
                     "defaults\n"
                     "    log global\n"
                     "    mode http\n"
                     "    timeout connect 5s\n"
                     "    timeout client 30s\n"
                     "    timeout server 30s\n"
                     "frontend fe_tls\n"
                     "    bind 127.0.0.1:" + std::to_string(h->https_port_) + " ssl crt " + h->PEMPath().string() + "\n"
                     "    http-request return status 200 content-type text/plain string \"hello from haproxy\"\n";
  const auto cfg = d / "haproxy.cfg";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(cfg, conf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"haproxy", "-c", "-q", "-f", cfg.string()}, d));
  QV_RETURN_IF_ERROR(h->Launch({"haproxy", "-W", "-db", "-S", (d / "master.sock").string(), "-p",
                                (d / "haproxy.pid").string(), "-f", cfg.string()}));
  QV_RETURN_IF_ERROR(h->WaitReady(h->https_port_));
  // The master handles USR2 from its event loop on, which also serves its
  // command socket; a reload signalled before that is lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!MasterAnswers(d / "master.sock")) {
    if (std::chrono::steady_clock::now() > deadline) return Error("haproxy: master did not settle: " + h->Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return h;
}

std::string HAProxy::ReloadCommand() const { return "kill -USR2 \"$(cat '" + (Dir() / "haproxy.pid").string() + "')\""; }

}  // namespace quorvane::peers
