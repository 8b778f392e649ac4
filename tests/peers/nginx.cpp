#include "peers/nginx.h"

#include <sys/stat.h>

#include <system_error>

#include "base/file.h"

namespace quorvane::peers {
namespace {

Result<void> MakeReadableDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("nginx: create " + dir.string() + ": " + ec.message());
  // Workers run as nobody and must walk into every folder.
  ::chmod(dir.c_str(), 0755);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Nginx>> Nginx::Start(const NginxOptions& options) {
  std::unique_ptr<Nginx> n(new Nginx());
  const auto d = n->Dir();
  for (const char* sub : {"logs", "tmp", "ssl"}) QV_RETURN_IF_ERROR(MakeReadableDirs(d / sub));
  QV_RETURN_IF_ERROR(MakeReadableDirs(n->WebRoot()));
  QV_RETURN_IF_ERROR(MakeReadableDirs(n->WebRoot() / ".well-known"));
  QV_RETURN_IF_ERROR(MakeReadableDirs(n->ChallengeDir()));
  QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(options.CertFile));
  QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(options.KeyFile));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(n->CertPath(), cert, base::FileMode::OwnerOnly));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(n->KeyPath(), key, base::FileMode::OwnerOnly));

  n->https_port_ = FreePort();
  n->http_port_ = FreePort();
  const std::string ds = d.string();
  const std::string workers = options.WorkerProcesses > 0 ? std::to_string(options.WorkerProcesses) : "auto";
  const std::string access = options.AccessLog ? "access_log " + ds + "/logs/access.log;" : "access_log off;";
  const std::string https_location =
      options.ServeFiles ? "location / { root " + ds + "/www; }" : "location / { return 200 \"hello over https\\n\"; }";
  const auto also = [&](int port, std::string_view suffix) {
    if (options.AlsoListen.empty()) return std::string();
    return "        listen " + options.AlsoListen + ":" + std::to_string(port) + std::string(suffix) + ";\n";
  };
  const std::string http_location = options.ServeFiles ? "location / { root " + ds + "/www; }" : "location / { return 404; }";
  std::string conf = "worker_processes " + workers + ";\n" +
                     "pid " + ds + "/nginx.pid;\n"
                     "error_log " + ds + "/logs/error.log info;\n"
                     "events { worker_connections " + std::to_string(options.WorkerConnections) + "; }\n"
                     "http {\n"
                     "    " + access + "\n"
                     "    client_body_temp_path " + ds + "/tmp/body;\n"
                     "    proxy_temp_path " + ds + "/tmp/proxy;\n"
                     "    fastcgi_temp_path " + ds + "/tmp/fastcgi;\n"
                     "    uwsgi_temp_path " + ds + "/tmp/uwsgi;\n"
                     "    scgi_temp_path " + ds + "/tmp/scgi;\n"
                     "    default_type text/plain;\n"
                     "    " + NginxKeyExchangeGroups() + "\n" +
                     (options.ExtraHTTPConfig.empty() ? "" : "    " + options.ExtraHTTPConfig + "\n") +
                     "    server {\n"
                     "        listen 127.0.0.1:" + std::to_string(n->https_port_) + " ssl;\n" +
                     also(n->https_port_, " ssl") +
                     "        server_name localhost;\n"
                     "        ssl_certificate     " + n->CertPath().string() + ";\n"
                     "        ssl_certificate_key " + n->KeyPath().string() + ";\n"
                     // nginx 1.22's default stops at TLS 1.2.
                     "        ssl_protocols TLSv1.2 TLSv1.3;\n"
                     "        " + https_location + "\n"
                     "    }\n"
                     "    server {\n"
                     "        listen 127.0.0.1:" + std::to_string(n->http_port_) + ";\n" +
                     also(n->http_port_, "") +
                     "        server_name localhost;\n"
                     "        location /.well-known/acme-challenge/ {\n"
                     "            root " + ds + "/www;\n"
                     "            default_type text/plain;\n"
                     "        }\n"
                     "        " + http_location + "\n"
                     "    }\n"
                     "}\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(n->ConfPath(), conf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"nginx", "-t", "-q", "-p", ds, "-c", n->ConfPath().string()}, d));
  QV_RETURN_IF_ERROR(n->Launch({"nginx", "-p", ds, "-c", n->ConfPath().string(), "-g", "daemon off;"}));
  QV_RETURN_IF_ERROR(n->WaitReady(n->https_port_));
  QV_RETURN_IF_ERROR(n->WaitReady(n->http_port_));
  return n;
}

Result<std::filesystem::path> Nginx::WriteWebFile(const std::string& relative, std::string_view content) {
  std::filesystem::path path = WebRoot() / relative;
  std::filesystem::path dir = path.parent_path();
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !std::filesystem::exists(p) && p != WebRoot(); p = p.parent_path()) missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) QV_RETURN_IF_ERROR(MakeReadableDirs(*it));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(path, content, base::FileMode::Public));
  return path;
}

Result<void> Nginx::Reload() {
  QV_RETURN_IF_ERROR(RunTool({"nginx", "-p", Dir().string(), "-c", ConfPath().string(), "-s", "reload"}, Dir()));
  return Ok();
}

}  // namespace quorvane::peers
