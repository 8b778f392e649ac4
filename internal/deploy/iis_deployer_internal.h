#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deploy/deploy_internal.h"
#include "deploy/iis_deployer.h"
#include "deploy/win_targets_internal.h"

namespace quorvane::deploy {

// One HTTPS binding of an IIS site.
struct iisBinding {
  // "address:port:host" exactly as IIS keeps it ("*:443:" for all addresses
  // without host name); names the binding in every later script.
  std::string Info;
  std::string IP;  // the address part as written: "*", IPv4, "[v6]" or empty
  int Port = 0;
  std::string Host;  // lower case; empty without host name
  bool SNI = false;  // sslFlags bit 1
  bool CCS = false;  // sslFlags bit 2: central certificate store
  std::string Hash;  // upper-case thumbprint in use; empty for none
  std::string Store;
  std::vector<std::string> Names;  // DNS names of that certificate; empty when not found
  bool operator==(const iisBinding&) const = default;
};

// IIS as the target reads and changes it. Implementations are stateless and
// safe to call from any thread.
class iisAdmin {
 public:
  virtual ~iisAdmin() = default;
  virtual quorvane::Result<std::vector<iisBinding>> bindings(const base::Context& ctx, std::string_view site) const = 0;
  virtual quorvane::Result<void> create(const base::Context& ctx, std::string_view site,
                                        const iisBinding& binding) const = 0;
  virtual quorvane::Result<std::string> importPFX(const base::Context& ctx, const Bundle& bundle,
                                                  std::string_view store) const = 0;
  virtual quorvane::Result<void> remove(const base::Context& ctx, std::string_view site,
                                        const iisBinding& binding) const = 0;
  // An empty thumbprint leaves the binding without certificate.
  virtual quorvane::Result<void> setCert(const base::Context& ctx, std::string_view site, const iisBinding& binding,
                                         std::string_view thumbprint, std::string_view store) const = 0;
};

// iisAdmin through PowerShell and its WebAdministration module: one script
// per operation, each within 2 minutes. A failed script is
// "err.deploy.script_failed" with its output; importPFX's errors are
// importPFXToStore's.
class psIISAdmin final : public iisAdmin {
 public:
  psIISAdmin(shellRunner run, std::shared_ptr<const winSystem> sys) : run_(std::move(run)), sys_(std::move(sys)) {}

  quorvane::Result<std::vector<iisBinding>> bindings(const base::Context& ctx, std::string_view site) const override;
  quorvane::Result<void> create(const base::Context& ctx, std::string_view site,
                                const iisBinding& binding) const override;
  quorvane::Result<std::string> importPFX(const base::Context& ctx, const Bundle& bundle,
                                          std::string_view store) const override;
  quorvane::Result<void> remove(const base::Context& ctx, std::string_view site,
                                const iisBinding& binding) const override;
  quorvane::Result<void> setCert(const base::Context& ctx, std::string_view site, const iisBinding& binding,
                                 std::string_view thumbprint, std::string_view store) const override;

 private:
  quorvane::Result<std::string> run(const base::Context& ctx, const std::string& script) const;

  shellRunner run_;
  std::shared_ptr<const winSystem> sys_;
};

// value in single quotes, escaped with psEscape: a literal PowerShell string.
std::string psQuote(std::string_view value);

// The scripts of psIISAdmin. Every value stands in single quotes after
// psEscape.
std::string iisBindingsScript(std::string_view site);
std::string iisSetCertScript(std::string_view site, std::string_view info, std::string_view thumbprint,
                             std::string_view store);
std::string iisCreateScript(std::string_view site, const iisBinding& binding);
std::string iisRemoveScript(std::string_view site, std::string_view info);

// The bindings of the bindings script's output: lines of at least six TAB
// fields behind "QUORVANE-IIS-BINDING" whose binding information parses;
// every other line is ignored.
std::vector<iisBinding> parseIISBindings(std::string_view output);

struct bindingInfo {
  std::string IP;
  int Port = 0;
  std::string Host;  // lower case
};
// Address, port and host of "address:port:host"; nullopt with fewer than two
// colons or a port that is no decimal number.
std::optional<bindingInfo> parseBindingInfo(std::string_view info);

// Whether the site or port is one that Exchange manages: "Default Web Site"
// or "Exchange Back End" (any case), or port 444.
bool exchangeSite(std::string_view site, long long port);

struct leafNames {
  x509Ptr Leaf;
  std::vector<std::string> Names;  // DNS names, else the common name alone
};
// The bundle's first certificate and its names, each checked with
// checkCommandName. "err.deploy.cert_missing" without a certificate block;
// the parser's error for one that does not parse.
quorvane::Result<leafNames> exchangeLeaf(const Bundle& bundle);

// Whether one of patterns covers name: equal, or "*.rest" for a name of one
// more non-empty label; one trailing dot and letter case ignored.
bool nameCovered(const std::vector<std::string>& patterns, std::string_view name);

// The bindings to change on port for host (empty: the host-less ones), in
// the site's order; nullopt means "create one".
std::optional<std::vector<iisBinding>> iisTargets(const std::vector<iisBinding>& bindings, long long port,
                                                  std::string_view host, const std::vector<std::string>& names);

// The binding's place in "err.deploy.presents_other": host:port, address:port
// for a specific address, else the localisable "port N".
std::string iisWhereArg(const iisBinding& binding);

// Where the probe connects for a binding: brackets removed, "::" to "::1",
// "*", "0.0.0.0" and empty to "127.0.0.1".
std::string iisProbeAddress(std::string_view ip);

}  // namespace quorvane::deploy
