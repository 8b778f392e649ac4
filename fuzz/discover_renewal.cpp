// The renewal-file readers: certbot renewal files, acme.sh settings, cron
// files and the host names of win-acme and Certify files. A shown cron line
// is never longer than 160 bytes and the ellipsis.

#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 4 * 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  (void)discover::certbotRenewal("/etc/letsencrypt/renewal/a.conf", text);
  (void)discover::acmeShConf("/root/.acme.sh/a/a.conf", text);
  constexpr std::string_view kFile = "/etc/cron.d/x";
  for (const auto& s : discover::cronFile(kFile, text)) {
    const std::size_t prefix = s.by == "cron" ? kFile.size() + 2 : kFile.size() + 7;
    if (s.detail.size() > prefix + 160 + 3) fuzz::Fail("a shown cron line is too long", s.detail.substr(0, 200));
  }
  if (discover::jsonHosts(text).size() > 200) fuzz::Fail("more than 200 host names");
  discover::Cert cert{.Issuer = std::string(text.substr(0, 4096))};
  (void)discover::acmeIssued(cert);
  return 0;
}
