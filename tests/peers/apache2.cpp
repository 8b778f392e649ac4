#include "peers/apache2.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "base/file.h"

namespace quorvane::peers {

Result<std::unique_ptr<Apache2>> Apache2::Start(const Apache2Options& options) {
  std::unique_ptr<Apache2> a(new Apache2());
  const auto d = a->Dir();
  for (const char* sub : {"logs", "run", "ssl", "www"}) {
    std::error_code ec;
    std::filesystem::create_directories(d / sub, ec);
    if (ec) return Error("apache2: create " + (d / sub).string() + ": " + ec.message());
    // The children run as www-data and must walk into the document root.
    ::chmod((d / sub).c_str(), 0755);
  }
  QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(options.CertFile));
  QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(options.KeyFile));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(a->CertPath(), cert, base::FileMode::Public));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(a->KeyPath(), key, base::FileMode::OwnerOnly));
  a->https_port_ = FreePort();
  const std::string ds = d.string();
  const std::string port = std::to_string(a->https_port_);
  const std::string mods = "/usr/lib/apache2/modules/";
  std::string conf = "ServerRoot \"" + ds + "\"\n"
                     "ServerName localhost\n"
                     "PidFile \"" + ds + "/run/httpd.pid\"\n"
                     "DefaultRuntimeDir \"" + ds + "/run\"\n"
                     "Mutex file:" + ds + "/run default\n"
                     "ErrorLog \"" + ds + "/logs/error.log\"\n"
                     "LogLevel info\n"
                     "LoadModule mpm_event_module " + mods + "mod_mpm_event.so\n"
                     "LoadModule authz_core_module " + mods + "mod_authz_core.so\n"
                     "LoadModule mime_module " + mods + "mod_mime.so\n"
                     "LoadModule dir_module " + mods + "mod_dir.so\n"
                     "LoadModule socache_shmcb_module " + mods + "mod_socache_shmcb.so\n"
                     "LoadModule ssl_module " + mods + "mod_ssl.so\n"
                     "User www-data\n"
                     "Group www-data\n"
                     "StartServers 1\n"
                     "ServerLimit 2\n"
                     "ThreadsPerChild 5\n"
                     "MaxRequestWorkers 10\n"
                     "MinSpareThreads 1\n"
                     "MaxSpareThreads 10\n"
                     "TypesConfig /etc/mime.types\n"
                     "Listen 127.0.0.1:" + port + "\n"
                     "SSLSessionCache shmcb:" + ds + "/run/ssl_scache(512000)\n"
                     "DocumentRoot \"" + ds + "/www\"\n"
                     "<Directory \"" + ds + "/www\">\n"
                     "    Require all granted\n"
                     "</Directory>\n"
                     "<VirtualHost 127.0.0.1:" + port + ">\n"
                     "    SSLEngine on\n"
                     "    SSLCertificateFile    \"" + a->CertPath().string() + "\"\n"
                     "    SSLCertificateKeyFile \"" + a->KeyPath().string() + "\"\n"
                     "</VirtualHost>\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(a->ConfPath(), conf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"apache2", "-d", ds, "-f", a->ConfPath().string(), "-t"}, d));
  QV_RETURN_IF_ERROR(a->Launch({"apache2", "-d", ds, "-f", a->ConfPath().string(), "-DFOREGROUND"}));
  QV_RETURN_IF_ERROR(a->WaitReady(a->https_port_));
  // apache2 listens before it writes its pid file, and "-k graceful" without
  // the file starts a second, daemonized server instead of reloading this one.
  const auto pid_file = a->Dir() / "run" / "httpd.pid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::error_code ec;
  while (!std::filesystem::exists(pid_file, ec) || std::filesystem::file_size(pid_file, ec) == 0) {
    if (std::chrono::steady_clock::now() >= deadline || !a->Alive()) {
      return Error("apache2 wrote no pid file " + pid_file.string() + "; log:\n" + a->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return a;
}

std::string Apache2::ReloadCommand() const {
  return "apache2 -d '" + Dir().string() + "' -f '" + ConfPath().string() + "' -k graceful";
}

}  // namespace quorvane::peers
