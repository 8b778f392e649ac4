#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deploy/deployer.h"
#include "deploy/exchange_deployer.h"

namespace quorvane::deploy {

// The services that get the certificate, upper case in the given order
// without "SMTP", and whether "SMTP" was named. Fails with
// "err.deploy.exchange_service" for another name and
// "err.deploy.exchange_no_services" for none unless smtp_external is on.
struct exchangeServices {
  std::vector<std::string> List;
  bool SMTPNamed = false;
};
quorvane::Result<exchangeServices> exchangeServiceList(const Options& options);

inline constexpr std::string_view kInternalTLSMarker = "QUORVANE-INTERNAL-TLS";
inline constexpr std::string_view kConnectorMarker = "QUORVANE-RECEIVE-CONNECTOR";

// The scripts. Every value stands in single quotes after psEscape; the
// certificate's names and the PKCS#12 file reach the main script only
// through its environment.
std::string exchangePreamble(std::string_view thumbprint);
std::string exchangeScript(std::string_view thumbprint, const std::vector<std::string>& services);
std::string exchangeReenableScript(std::string_view thumbprint);
std::string exchangeSMTPScript(std::string_view thumbprint);

// One receive connector as the SMTP script listed it before changing it.
struct exchangeConnector {
  std::string id;
  std::string tls;  // its TlsCertificateName before, trimmed; empty for none
  bool operator==(const exchangeConnector&) const = default;
};
std::string exchangeSMTPRollbackScript(const std::vector<exchangeConnector>& connectors);

// The connector lines of the SMTP script's output: exactly three TAB fields
// behind the marker.
std::vector<exchangeConnector> exchangeConnectors(std::string_view output);

// The value of the last "marker<TAB>" line, upper case, and the other
// lines without the connector lines, joined by line feeds.
struct markedOutput {
  std::string Value;
  std::string Rest;
};
markedOutput exchangeMarker(std::string_view output, std::string_view marker);

// The last n non-empty lines of text, trimmed, joined by " | ".
std::string lastLines(std::string_view text, std::size_t n);

}  // namespace quorvane::deploy
