// Tomcat on fixture roots: connectors with PEM files and keystores made by
// openssl and keytool, locked and damaged stores, hostile server.xml files
// and the Windows services that run an instance.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/tomcat_internal.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::TestRoot;

constexpr std::string_view kServerXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="8080" protocol="HTTP/1.1"/>
    <Connector port="8081" SSLEnabled="yes"/>
    <Connector port="8443" SSLEnabled="true" keystoreFile="conf/a.p12" keystorePass="storesecret"
               keystoreType="PKCS12" keyAlias="tomcat"/>
    <Connector port="8444" SSLEnabled="TRUE">
      <SSLHostConfig hostName="jks.test">
        <Certificate certificateKeystoreFile="${catalina.base}/conf/b.jks" certificateKeystoreType="JKS"/>
        <Certificate certificateKeystoreFile="conf/other.jks" certificateKeystorePassword="x"/>
      </SSLHostConfig>
    </Connector>
    <Connector port="8445" SSLEnabled="true">
      <SSLHostConfig hostName="_default_">
        <Certificate certificateFile="conf/c.pem" certificateKeyFile="${catalina.home}/conf/c.key"/>
        <Certificate certificateFile="conf/later.pem"/>
      </SSLHostConfig>
      <SSLHostConfig hostName="pem.test"/>
    </Connector>
    <Connector port="8446" SSLEnabled="true" keystoreFile="/srv/locked.p12" keystorePass="wrongpass"
               keystoreType="BKS">
      <SSLHostConfig><Certificate certificateKeystoreFile="conf/a.p12" certificateKeystorePassword="storesecret"/>
      </SSLHostConfig>
    </Connector>
    <Connector port="8447" SSLEnabled="true"/>
  </Service>
</Server>
)";

class TomcatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make().value());
    const std::string d = dir_->Path().string();
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=tomcat.test", "-days", "5", "-keyout", d + "/c.key", "-out", d + "/c.pem"});
    Run({"openssl", "pkcs12", "-export", "-in", d + "/c.pem", "-inkey", d + "/c.key", "-name", "tomcat", "-passout",
         "pass:storesecret", "-out", d + "/a.p12"});
    Run({"keytool", "-importkeystore", "-noprompt", "-srckeystore", d + "/a.p12", "-srcstoretype", "PKCS12",
         "-srcstorepass", "storesecret", "-destkeystore", d + "/b.jks", "-deststoretype", "JKS", "-deststorepass",
         "changeit"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void Run(const std::vector<std::string>& args) { testing::RunTool(args); }
  static std::string File(std::string_view name) { return base::ReadFile(dir_->Path() / std::string(name)).value(); }
  static std::string Thumb() { return parseCert(File("c.pem"))->Thumbprint; }

  static base::TempDir* dir_;
};
base::TempDir* TomcatTest::dir_ = nullptr;

TEST_F(TomcatTest, Connectors) {
  TestRoot root;
  const std::string xml = "/etc/tomcat10/server.xml", base = "/var/lib/tomcat10";
  root.File(xml, kServerXML);
  root.File(base + "/conf/a.p12", File("a.p12"));
  root.File(base + "/conf/b.jks", File("b.jks"));
  root.File(base + "/conf/c.pem", File("c.pem"));
  root.File(base + "/conf/c.key", File("c.key"));
  root.File("/srv/locked.p12", File("a.p12"));
  env e = root.Env(false);
  Report r = ScanKinds(e, {"tomcat"});
  ASSERT_EQ(r.Apps.size(), 5u);
  const std::string reload = "systemctl restart tomcat10";
  auto tomcat = [&](std::map<std::string, std::string> config) {
    config["reload_command"] = reload;
    return Suggestion{.Type = "tomcat", .Config = std::move(config)};
  };

  const App& p12 = r.Apps[0];
  EXPECT_EQ(p12.Name, "Connector 8443");
  EXPECT_EQ(p12.Source, xml);
  EXPECT_EQ(p12.Listen, std::vector<std::string>{"8443"});
  EXPECT_TRUE(p12.TLS);
  EXPECT_EQ(p12.CertFile, base + "/conf/a.p12");
  ASSERT_TRUE(p12.Cert);
  EXPECT_EQ(p12.Cert->Thumbprint, Thumb());
  EXPECT_EQ(p12.Suggest, tomcat({{"keystore_path", base + "/conf/a.p12"},
                                 {"password_from", xml},
                                 {"alias", "tomcat"},
                                 {"format", "pkcs12"}}));

  const App& jks = r.Apps[1];
  EXPECT_EQ(jks.Hosts, std::vector<std::string>{"jks.test"});
  EXPECT_EQ(jks.CertFile, base + "/conf/b.jks");
  ASSERT_TRUE(jks.Cert) << "no password opens with the JDK default";
  EXPECT_EQ(jks.Cert->Thumbprint, Thumb());
  EXPECT_EQ(jks.Suggest, tomcat({{"keystore_path", base + "/conf/b.jks"}, {"password_from", xml}, {"format", "jks"}}));

  const App& pem = r.Apps[2];
  EXPECT_EQ(pem.Hosts, std::vector<std::string>{"pem.test"});
  EXPECT_EQ(pem.CertFile, base + "/conf/c.pem");
  EXPECT_EQ(pem.KeyFile, base + "/conf/c.key");
  EXPECT_EQ(pem.Suggest, (Suggestion{.Type = "service",
                                     .Config = {{"cert_path", base + "/conf/c.pem"},
                                                {"key_path", base + "/conf/c.key"},
                                                {"reload_command", reload}}}));

  const App& locked = r.Apps[3];
  EXPECT_EQ(locked.CertFile, "/srv/locked.p12") << "the connector's own keystore wins";
  EXPECT_FALSE(locked.Cert);
  EXPECT_EQ(locked.ManagedByMsg.Msgs().at(0).Key, "msg.scan.keystore_locked");
  EXPECT_EQ(locked.ManagedBy,
            "keystore /srv/locked.p12 could not be opened with the password in server.xml; certificate not shown");
  EXPECT_EQ(locked.Suggest, tomcat({{"keystore_path", "/srv/locked.p12"}}));

  const App& bare = r.Apps[4];
  EXPECT_EQ(bare.Name, "Connector 8447");
  EXPECT_EQ(bare.Suggest, std::nullopt);

  const std::string json = EncodeReport(r);
  for (std::string_view secret : {"storesecret", "wrongpass", "changeit"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TomcatTest, FoldersAndReloads) {
  TestRoot root;
  const std::string one = R"(<Server><Service><Connector port="1" SSLEnabled="true" keystoreFile="k.jks"/>
    </Service></Server>)";
  root.File("/opt/tomcat9/conf/server.xml", one);
  root.File("/usr/share/tomcat/conf/server.xml", one);
  root.File("/etc/tomcat/server.xml", one);
  root.Link("/var/lib/tomcat/conf", "../../../etc/tomcat");
  env e = root.Env(false);
  Report r = ScanKinds(e, {"tomcat"});
  ASSERT_EQ(r.Apps.size(), 3u);
  const struct {
    std::string cert, reload;
  } kWant[] = {
      {"/var/lib/tomcat/k.jks", "systemctl restart tomcat"},
      {"/opt/tomcat9/k.jks", "systemctl restart tomcat"},
      {"/usr/share/tomcat/k.jks", "systemctl restart tomcat"},
  };
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(r.Apps[i].CertFile, kWant[i].cert) << i;
    ASSERT_TRUE(r.Apps[i].Suggest) << i;
    EXPECT_EQ(r.Apps[i].Suggest->Config.at("reload_command"), kWant[i].reload) << i;
    EXPECT_EQ(r.Apps[i].ManagedByMsg.Msgs().at(0).Key, "msg.scan.keystore_locked") << "missing store " << i;
  }
  EXPECT_EQ(tomcatReload(e, "/var/lib/tomcat11/conf/server.xml"), "systemctl restart tomcat11");
  EXPECT_EQ(tomcatPath(e, "/b", "/abs"), "/abs");
  EXPECT_EQ(tomcatPath(e, "/b", ""), "");
}

TEST_F(TomcatTest, HostileFilesAndStores) {
  env e = TestRoot().Env(false);
  const std::string xml = "/etc/tomcat10/server.xml";
  EXPECT_TRUE(tomcatApps(e, "<Server><Service><Connector", xml, "").empty());
  EXPECT_TRUE(tomcatApps(e, "", xml, "").empty());

  // Entities of a document type are never expanded.
  const auto ent = tomcatApps(e,
                              "<?xml version=\"1.0\"?><!DOCTYPE S [<!ENTITY x SYSTEM \"file:///etc/passwd\">"
                              "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                              "<S><Service><Connector port=\"&x;&b;\" SSLEnabled=\"true\"/></Service></S>",
                              xml, "");
  ASSERT_EQ(ent.size(), 1u);
  EXPECT_EQ(ent[0].Listen[0].find("root:"), std::string::npos);
  EXPECT_EQ(ent[0].Listen[0].find("aaaaaaaaaa"), std::string::npos);

  std::string many = "<Server><Service>";
  for (int i = 0; i < 10000; i++) many += "<Connector port=\"" + std::to_string(i) + "\" SSLEnabled=\"true\"/>";
  many += "</Service></Server>";
  EXPECT_EQ(tomcatApps(e, many, xml, "").size(), kMaxApps);

  TestRoot root;
  root.File(xml, R"(<Server><Service><Connector port="1" SSLEnabled="true" keystoreFile="/k.p12"
    keystorePass="storesecret"/></Service></Server>)");
  const std::string p12 = File("a.p12");
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{40}, p12.size() / 2, p12.size() - 1}) {
    root.File("/k.p12", p12.substr(0, cut));
    env ce = root.Env(false);
    Report r = ScanKinds(ce, {"tomcat"});
    ASSERT_EQ(r.Apps.size(), 1u) << cut;
    EXPECT_FALSE(r.Apps[0].Cert) << cut;
    EXPECT_EQ(r.Apps[0].ManagedByMsg.Msgs().at(0).Key, "msg.scan.keystore_locked") << cut;
  }
}

TEST_F(TomcatTest, WindowsServices) {
  TestRoot root;
  const std::string one = R"(<Server><Service><Connector port="8443" SSLEnabled="true" keystoreFile="conf/k.p12"/>
    </Service></Server>)";
  root.File("/C/tomcat9/conf/server.xml", one);
  root.File("/C/tomcat9/bin/tomcat9.exe", "x");
  root.File("/C/Program Files/Apache Software Foundation/Tomcat 10.1/conf/server.xml", one);
  auto win = simWinSys::Load(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tom'cat]\r\n"
      "\"ImagePath\"=\"\\\"C:\\\\tomcat9\\\\bin\\\\tomcat9.exe\\\" //RS//Tom'cat\"\r\n",
      root.Host("/stores"));
  ASSERT_TRUE(win) << win.error().Message();
  env e = newEnv(HostAccess{.root = root.Root(), .goos = "windows", .win = std::shared_ptr<winSys>(std::move(*win))});
  Report r = ScanKinds(e, {"tomcat"});
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].CertFile, "C:\\Program Files\\Apache Software Foundation\\Tomcat 10.1\\conf\\k.p12");
  ASSERT_TRUE(r.Apps[0].Suggest);
  EXPECT_FALSE(r.Apps[0].Suggest->Config.contains("reload_command"));
  EXPECT_EQ(r.Apps[1].CertFile, "C:\\tomcat9\\conf\\k.p12");
  ASSERT_TRUE(r.Apps[1].Suggest);
  EXPECT_EQ(r.Apps[1].Suggest->Config.at("reload_command"), "Restart-Service -Name 'Tom''cat'");
}

}  // namespace
}  // namespace quorvane::discover
