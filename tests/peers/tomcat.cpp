#include "peers/tomcat.h"

#include <signal.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/process.h"

namespace quorvane::peers {
namespace {

constexpr const char* kCatalinaHome = "/usr/share/tomcat10";
constexpr const char* kJavaHome = "/usr/lib/jvm/java-17-openjdk-amd64";

std::string ServerXMLText(int shutdown_port, int https_port, const std::string& keystore, const TomcatOptions& o) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Server port=\"" + std::to_string(shutdown_port) + "\" address=\"127.0.0.1\" shutdown=\"SHUTDOWN\">\n"
         "  <Service name=\"Catalina\">\n"
         "    <Connector port=\"" + std::to_string(https_port) + "\" address=\"127.0.0.1\"\n"
         "               protocol=\"org.apache.coyote.http11.Http11NioProtocol\"\n"
         "               SSLEnabled=\"true\" scheme=\"https\" secure=\"true\" maxThreads=\"20\">\n"
         "      <SSLHostConfig>\n"
         "        <Certificate certificateKeystoreFile=\"" + keystore + "\"\n"
         "                     certificateKeystoreType=\"" + (o.Format == "jks" ? "JKS" : "PKCS12") + "\"\n"
         "                     certificateKeystorePassword=\"" + o.Password + "\"" +
         (o.Alias.empty() ? std::string() : "\n                     certificateKeyAlias=\"" + o.Alias + "\"") + "/>\n"
         "      </SSLHostConfig>\n"
         "    </Connector>\n"
         "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
         "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" autoDeploy=\"false\"/>\n"
         "    </Engine>\n"
         "  </Service>\n"
         "</Server>\n";
}

// Stops the running JVM (SIGTERM, then SIGKILL), starts a new one in a
// session of its own and waits until HTTPS answers or the JVM is gone (a
// zombie counts as gone: this script is its parent until it ends).
std::string RestartScript(const std::string& dir, int https_port) {
  return "#!/bin/sh\n"
         "D='" + dir + "'\n"
         "stop() {\n"
         "  [ -f \"$D/tomcat.pid\" ] || return 0\n"
         "  pid=$(cat \"$D/tomcat.pid\"); kill \"$pid\" 2>/dev/null; i=0\n"
         "  while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
         "  kill -9 \"$pid\" 2>/dev/null; rm -f \"$D/tomcat.pid\"\n"
         "}\n"
         "alive() { s=$(cut -d' ' -f3 \"/proc/$1/stat\" 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" != Z ]; }\n"
         "stop\n"
         "[ \"$1\" = stop ] && exit 0\n"
         "export CATALINA_HOME=" + std::string(kCatalinaHome) + " CATALINA_BASE=\"$D/base\" JAVA_HOME=" + kJavaHome + "\n"
         "export CATALINA_OPTS='-Xms64m -Xmx256m -XX:TieredStopAtLevel=1 "
         "-Dorg.apache.catalina.startup.EXIT_ON_INIT_FAILURE=true'\n"
         "setsid \"$CATALINA_HOME/bin/catalina.sh\" run >>\"$D/tomcat.log\" 2>&1 </dev/null &\n"
         "pid=$!; echo $pid > \"$D/tomcat.pid\"; i=0\n"
         "while [ $i -lt 600 ]; do\n"
         "  alive $pid || { echo 'tomcat exited during start'; rm -f \"$D/tomcat.pid\"; exit 1; }\n"
         "  curl -sk -o /dev/null https://127.0.0.1:" + std::to_string(https_port) + "/ && exit 0\n"
         "  sleep 0.1; i=$((i+1))\n"
         "done\n"
         "echo 'tomcat did not answer HTTPS'; exit 1\n";
}

}  // namespace

Result<std::unique_ptr<Tomcat>> Tomcat::Prepare(const TomcatOptions& options) {
  if (!HaveProgram("curl") || !std::filesystem::exists(std::string(kCatalinaHome) + "/bin/catalina.sh")) {
    return Error("tomcat: tomcat10-common and curl are needed");
  }
  std::unique_ptr<Tomcat> t(new Tomcat());
  t->format_ = options.Format;
  t->https_port_ = FreePort();
  const int shutdown_port = FreePort();
  const std::string dir = t->Dir().string();
  for (const char* sub : {"base/conf", "base/logs", "base/temp", "base/work", "base/webapps/ROOT", "ssl"}) {
    std::filesystem::create_directories(t->Dir() / sub);
  }
  // tomcat10-common ships no default configuration (the service package
  // does): the few files a connector needs are written here. Skipping the
  // jar scan takes the start from about 0.7 s to 0.2 s.
  QV_RETURN_IF_ERROR(t->WriteFile(
      "base/conf/catalina.properties",
      "package.access=sun.,org.apache.catalina.,org.apache.coyote.,org.apache.jasper.,org.apache.tomcat.\n"
      "package.definition=sun.,java.,org.apache.catalina.,org.apache.coyote.,org.apache.jasper.,org.apache.naming.,"
      "org.apache.tomcat.\n"
      "common.loader=\"${catalina.base}/lib\",\"${catalina.base}/lib/*.jar\",\"${catalina.home}/lib\","
      "\"${catalina.home}/lib/*.jar\"\n"
      "server.loader=\nshared.loader=\n"
      "tomcat.util.scan.StandardJarScanFilter.jarsToSkip=*.jar\n"));
  QV_RETURN_IF_ERROR(t->WriteFile("base/conf/web.xml",
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<web-app xmlns=\"https://jakarta.ee/xml/ns/jakartaee\" version=\"6.0\"/>\n"));
  QV_RETURN_IF_ERROR(t->WriteFile("base/conf/context.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Context/>\n"));
  QV_RETURN_IF_ERROR(t->WriteFile("base/conf/logging.properties",
                                  "handlers = java.util.logging.ConsoleHandler\n"
                                  ".handlers = java.util.logging.ConsoleHandler\n"
                                  "java.util.logging.ConsoleHandler.level = INFO\n"
                                  "java.util.logging.ConsoleHandler.formatter = org.apache.juli.OneLineFormatter\n"));
  QV_RETURN_IF_ERROR(t->WriteFile("base/conf/server.xml",
                                  ServerXMLText(shutdown_port, t->https_port_, t->Keystore().string(), options)));
  QV_ASSIGN_OR_RETURN(auto script, t->WriteFile("restart.sh", RestartScript(dir, t->https_port_)));
  ::chmod(script.c_str(), 0755);
  return t;
}

Tomcat::~Tomcat() { (void)RunTool({"sh", (Dir() / "restart.sh").string(), "stop"}); }

std::filesystem::path Tomcat::Keystore() const { return Dir() / "ssl" / (format_ == "jks" ? "keystore.jks" : "keystore.p12"); }

std::filesystem::path Tomcat::ServerXML() const { return Dir() / "base/conf/server.xml"; }

std::string Tomcat::RestartCommand() const { return "sh '" + (Dir() / "restart.sh").string() + "'"; }

Result<void> Tomcat::Restart() {
  auto out = RunTool({"sh", (Dir() / "restart.sh").string()});
  if (!out) return Error("tomcat: " + out.error().Message() + "\n" + base::ReadFile(Dir() / "tomcat.log").value_or(""));
  return Ok();
}

}  // namespace quorvane::peers
