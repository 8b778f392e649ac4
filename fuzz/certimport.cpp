// Certificate import from uploaded files. The input is a password line,
// then the files separated by "\n--8<--\n". Any content gives an error or a
// consistent result, never a crash.

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "certimport/parse.h"
#include "fuzz.h"

namespace {

using namespace quorvane;

void CheckResult(const certimport::Result& r, std::string_view call) {
  if (!r.Leaf) fuzz::Fail(std::string(call) + " gave a result without a leaf");
  if (r.CertPEM.find("-----BEGIN CERTIFICATE-----") != 0) {
    fuzz::Fail(std::string(call) + " gave a leaf that is no PEM certificate", r.CertPEM);
  }
  if (r.HasKey() == r.KeyType.empty()) fuzz::Fail(std::string(call) + " gave a key without a type, or a type without a key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  std::string_view text = fuzz::AsText(data, size);
  std::string_view password;
  if (std::size_t nl = text.find('\n'); nl != std::string_view::npos && nl <= 64) {
    password = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  const std::vector<std::string_view> files = fuzz::SplitOn(text, "\n--8<--\n", 8);
  // The real clock: the seeds' certificates are made at build time.
  const base::Clock& clock = base::RealClock::Get();
  const base::Secret secret{std::string(password)};

  if (auto one = certimport::Parse(clock, files, secret)) CheckResult(*one, "Parse");
  if (auto many = certimport::ParseMany(clock, files, secret)) {
    for (const auto& r : many->Results) CheckResult(r, "ParseMany");
  }
  return 0;
}
