#include "peers/slapd.h"

#include <sys/stat.h>

#include <system_error>

#include "base/file.h"

namespace quorvane::peers {
namespace {

std::string Person(const std::string& uid, const std::string& parent, const std::string& password, int number) {
  return "dn: uid=" + uid + "," + parent + "\n"
         "objectClass: inetOrgPerson\nobjectClass: posixAccount\n"
         "uid: " + uid + "\ncn: " + uid + "\nsn: Test\n"
         "uidNumber: " + std::to_string(number) + "\ngidNumber: 10000\n"
         "homeDirectory: /home/u" + std::to_string(number) + "\n"
         "userPassword: " + password + "\n\n";
}

Result<void> MakeCerts(const std::filesystem::path& ssl) {
  for (const char* ca : {"ca", "other-ca"}) {
    QV_RETURN_IF_ERROR(RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", std::string(ca) + ".key", "-out", std::string(ca) + ".crt",
                                "-days", "2", "-subj", "/CN=Test Directory " + std::string(ca),
                                "-addext", "basicConstraints=critical,CA:TRUE",
                                "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                               ssl));
  }
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(ssl / "leaf.ext",
                                           "basicConstraints=CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage=serverAuth\n"
                                           "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
                                           base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
                             ssl));
  QV_RETURN_IF_ERROR(RunTool({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                              "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "server.crt"},
                             ssl));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Slapd>> Slapd::Start(const SlapdOptions& options) {
  std::unique_ptr<Slapd> v(new Slapd());
  const auto d = v->Dir();
  for (const char* sub : {"ssl", "data"}) {
    std::error_code ec;
    std::filesystem::create_directories(d / sub, ec);
    if (ec) return Error("slapd: create " + (d / sub).string() + ": " + ec.message());
  }
  QV_RETURN_IF_ERROR(MakeCerts(d / "ssl"));
  const std::string ds = d.string();
  std::string conf;
  conf += "include /etc/ldap/schema/core.schema\n"
          "include /etc/ldap/schema/cosine.schema\n"
          "include /etc/ldap/schema/inetorgperson.schema\n"
          "include /etc/ldap/schema/nis.schema\n";
  if (options.AllowBindAnonDN) conf += "allow bind_anon_dn\n";
  conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\nmoduleload memberof\n"
          "pidfile " + ds + "/slapd.pid\nargsfile " + ds + "/slapd.args\n"
          "TLSCACertificateFile " + ds + "/ssl/ca.crt\n"
          "TLSCertificateFile " + ds + "/ssl/server.crt\n"
          "TLSCertificateKeyFile " + ds + "/ssl/server.key\n"
          "database mdb\nsuffix \"" + std::string(kBase) + "\"\n"
          "rootdn \"" + std::string(kRootDN) + "\"\nrootpw " + std::string(kRootPassword) + "\n"
          "directory " + ds + "/data\nmaxsize 67108864\n";
  if (options.SizeLimit > 0) conf += "sizelimit " + std::to_string(options.SizeLimit) + "\n";
  conf += "index objectClass eq\nindex uid,cn eq\nindex member,memberOf eq\n"
          "overlay memberof\nmemberof-group-oc groupOfNames\nmemberof-member-ad member\n"
          "memberof-memberof-ad memberOf\nmemberof-refint TRUE\n"
          "access to attrs=userPassword\n  by self write\n  by anonymous auth\n  by * none\n"
          "access to *\n  by * read\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "slapd.conf", conf, base::FileMode::Public));

  const std::string people = "ou=people," + std::string(kBase);
  std::string base = "dn: " + std::string(kBase) + "\nobjectClass: dcObject\nobjectClass: organization\n"
                     "dc: example\no: Example Test\n\n"
                     "dn: " + people + "\nobjectClass: organizationalUnit\nou: people\n\n"
                     "dn: ou=groups," + std::string(kBase) + "\nobjectClass: organizationalUnit\nou: groups\n\n"
                     "dn: ou=ops," + people + "\nobjectClass: organizationalUnit\nou: ops\n\n";
  int n = 10001;
  for (const char* uid : {"alice", "bob", "carol", "eve"}) base += Person(uid, people, std::string(uid) + "-pw", n++);
  base += Person("dave", "ou=ops," + people, "dave-pw", n++);
  // uid values with filter metacharacters; "\" is written escaped in a DN.
  base += Person("st*r", people, "special-pw", n++);
  base += Person("pa(ren", people, "special-pw", n++);
  base += "dn: uid=back\\5Cslash," + people + "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
          "uid: back\\slash\ncn: back\nsn: Test\nuidNumber: " + std::to_string(n++) +
          "\ngidNumber: 10000\nhomeDirectory: /home/b\nuserPassword: special-pw\n\n";
  base += Person("j\xc3\xbcrgen", people, "special-pw", n++);
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "base.ldif", base, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"slaptest", "-Q", "-u", "-f", ds + "/slapd.conf"}, d));
  QV_RETURN_IF_ERROR(RunTool({"slapadd", "-q", "-f", ds + "/slapd.conf", "-l", ds + "/base.ldif"}, d));

  v->ldap_port_ = FreePort();
  v->ldaps_port_ = FreePort();
  QV_RETURN_IF_ERROR(v->Launch({"/usr/sbin/slapd", "-h", v->LDAPURL() + "/ " + v->LDAPSURL() + "/", "-f",
                                ds + "/slapd.conf", "-d", "stats"}));
  QV_RETURN_IF_ERROR(v->WaitReady(v->ldap_port_));
  QV_RETURN_IF_ERROR(v->WaitReady(v->ldaps_port_));
  const std::string groups = "ou=groups," + std::string(kBase);
  QV_RETURN_IF_ERROR(v->Add("dn: cn=inner," + groups + "\nobjectClass: groupOfNames\ncn: inner\n"
                            "member: uid=eve," + people + "\n\n"
                            "dn: cn=admins," + groups + "\nobjectClass: groupOfNames\ncn: admins\n"
                            "member: uid=alice," + people + "\nmember: cn=inner," + groups + "\n\n"
                            "dn: cn=staff," + groups + "\nobjectClass: groupOfNames\ncn: staff\n"
                            "member: uid=alice," + people + "\nmember: uid=bob," + people + "\n"));
  return v;
}

Result<void> Slapd::Add(std::string_view ldif) {
  QV_ASSIGN_OR_RETURN(auto file, WriteFile("add.ldif", ldif));
  QV_ASSIGN_OR_RETURN(auto pw, WriteFile("root.pw", kRootPassword));
  QV_RETURN_IF_ERROR(RunTool(
      {"ldapadd", "-x", "-H", LDAPURL(), "-D", kRootDN, "-y", pw.string(), "-f", file.string()}, Dir()));
  return Ok();
}

}  // namespace quorvane::peers
