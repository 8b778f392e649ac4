#include "httpd/pki_testing.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/process.h"
#include "base/random.h"

namespace quorvane::httpd {

namespace {

Result<void> OpenSSL(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  QV_ASSIGN_OR_RETURN(auto out, base::RunCommand(base::Context::Background(),
                                                 base::Command{.Args = args, .Dir = dir, .Timeout = std::chrono::seconds(30)}));
  if (out.ExitCode != 0) return Error(fmt::format("openssl {}: {}", args[1], out.Output));
  return Ok();
}

Result<std::string> Serial() {
  QV_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(8));
  std::string hex = "0x";
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c & 0x7f);
  return hex;
}

Result<void> MakeCA(const std::filesystem::path& dir, const std::string& name, const std::string& cn) {
  return OpenSSL(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       name + ".key", "-out", name + ".crt", "-days", "30", "-subj", "/CN=" + cn, "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

Result<void> MakeLeaf(const std::filesystem::path& dir, const std::string& name, const std::string& subject,
                      const std::string& ca, const std::string& ext) {
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / (name + ".ext"), ext, base::FileMode::OwnerOnly));
  QV_RETURN_IF_ERROR(OpenSSL(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                   "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject}));
  QV_ASSIGN_OR_RETURN(std::string serial, Serial());
  return OpenSSL(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-set_serial",
                       serial, "-days", "30", "-extfile", name + ".ext", "-out", name + ".crt"});
}

}  // namespace

Result<TestPKI> TestPKI::Make(const std::filesystem::path& dir) {
  const std::string server_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
  const std::string client_ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  QV_RETURN_IF_ERROR(MakeCA(dir, "ca", "Quorvane Test CA"));
  QV_RETURN_IF_ERROR(MakeCA(dir, "foreign-ca", "Foreign Test CA"));
  QV_RETURN_IF_ERROR(MakeLeaf(dir, "server-a", "/CN=localhost/O=test-a", "ca", server_ext));
  QV_RETURN_IF_ERROR(MakeLeaf(dir, "server-b", "/CN=localhost/O=test-b", "ca", server_ext));
  QV_RETURN_IF_ERROR(MakeLeaf(dir, "client", "/CN=agent-1", "ca", client_ext));
  QV_RETURN_IF_ERROR(MakeLeaf(dir, "foreign-client", "/CN=agent-1", "foreign-ca", client_ext));
  return TestPKI{.CACert = dir / "ca.crt",
                 .CAKey = dir / "ca.key",
                 .ServerCertA = dir / "server-a.crt",
                 .ServerKeyA = dir / "server-a.key",
                 .ServerCertB = dir / "server-b.crt",
                 .ServerKeyB = dir / "server-b.key",
                 .ClientCert = dir / "client.crt",
                 .ClientKey = dir / "client.key",
                 .ForeignCACert = dir / "foreign-ca.crt",
                 .ForeignClientCert = dir / "foreign-client.crt",
                 .ForeignClientKey = dir / "foreign-client.key"};
}

const TestPKI& TestPKI::Shared() {
  struct made {
    base::TempDir Dir = base::TempDir::Make("test-pki").value();
    TestPKI PKI = TestPKI::Make(Dir.Path()).value();
  };
  static const made m;
  return m.PKI;
}

}  // namespace quorvane::httpd
