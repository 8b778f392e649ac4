#pragma once

// The Windows system layer: the certificate stores, the SSL bindings of
// HTTP.sys and the services, as the Windows targets use them. Included by
// deploy/*.cpp and the package's tests only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::deploy {

// One SSL binding of HTTP.sys.
struct sslBinding {
  // "0.0.0.0:443", "[::]:443", "10.0.0.1:8443" for an address binding; the
  // host name and port for an SNI binding (see ipBindingKey, sniBindingKey).
  std::string Key;
  bool SNI = false;
  // SHA-1 of the bound certificate, 40 upper-case hexadecimal digits; empty
  // when the binding carries no hash.
  std::string Hash;
  bool operator==(const sslBinding&) const = default;
};

// The machine's certificate stores, HTTP.sys bindings and services. Store
// names are system-store names ("My", "CA", "Root"). Thumbprints are the
// SHA-1 of a certificate's DER encoding in hexadecimal. Every operation opens
// and closes its own system handles, so implementations are safe to call
// from any thread; they assume administrator rights.
class winSystem {
 public:
  virtual ~winSystem() = default;

  // Removes the certificate with that thumbprint (any letter case, spaces
  // ignored) from the store; one that is not there is no error. Fails with
  // "err.deploy.open_store" or "err.deploy.delete".
  virtual quorvane::Result<void> deleteCert(std::string_view store, std::string_view thumbprint) const = 0;
  // Whether the store holds that thumbprint (same input rules); any failure
  // reads as false.
  virtual bool hasCert(std::string_view store, std::string_view thumbprint) const = 0;
  // Puts every certificate of the PKCS#12 bytes that carries a private key
  // into store (its key in the machine's key set) and the others into "CA";
  // sets friendly_name on the keyed ones unless it is empty. Returns the
  // upper-case thumbprint of the last keyed certificate. Fails with
  // "err.deploy.read_pfx", "err.deploy.open_store", "err.deploy.add_to_store",
  // "err.deploy.key_unusable" or "err.deploy.pfx_no_key".
  virtual quorvane::Result<std::string> importPFX(std::string_view pfx, std::string_view password,
                                                  std::string_view store, std::string_view friendly_name) const = 0;
  // Points the binding listed under binding.Key and binding.SNI at the
  // certificate with thumbprint (hexadecimal without spaces), keeping its
  // other settings. Fails with "err.deploy.thumbprint",
  // "err.deploy.remove_binding", "err.deploy.set_binding" or
  // "err.deploy.binding_missing".
  virtual quorvane::Result<void> rebind(const sslBinding& binding, std::string_view thumbprint) const = 0;
  // Stops the service unless it is stopped, starts it, and checks that it
  // still runs after settle. Each state change may take up to wait.
  virtual quorvane::Result<void> restartService(std::string_view name, std::chrono::nanoseconds wait,
                                                std::chrono::nanoseconds settle) const = 0;
  // Whether a service of that name is installed; any failure reads as false.
  virtual bool serviceExists(std::string_view name) const = 0;
  // The services whose display name holds every word, letter case ignored,
  // in the service manager's order; any failure gives none.
  virtual std::vector<std::string> servicesNamed(const std::vector<std::string>& words) const = 0;
  // Every IP binding, then every SNI binding, each group in HTTP.sys's
  // order. Fails with "err.deploy.query_ssl", "err.deploy.query_sni" or the
  // plain "HttpInitialize: ..." error.
  virtual quorvane::Result<std::vector<sslBinding>> sslBindings() const = 0;
};

// The answers of a build without Windows: importPFX, deleteCert,
// sslBindings, rebind and restartService fail with "err.deploy.not_windows";
// hasCert and serviceExists are false and servicesNamed is empty.
class noWinSystem final : public winSystem {
 public:
  quorvane::Result<void> deleteCert(std::string_view store, std::string_view thumbprint) const override;
  bool hasCert(std::string_view store, std::string_view thumbprint) const override;
  quorvane::Result<std::string> importPFX(std::string_view pfx, std::string_view password, std::string_view store,
                                          std::string_view friendly_name) const override;
  quorvane::Result<void> rebind(const sslBinding& binding, std::string_view thumbprint) const override;
  quorvane::Result<void> restartService(std::string_view name, std::chrono::nanoseconds wait,
                                        std::chrono::nanoseconds settle) const override;
  bool serviceExists(std::string_view name) const override;
  std::vector<std::string> servicesNamed(const std::vector<std::string>& words) const override;
  quorvane::Result<std::vector<sslBinding>> sslBindings() const override;
};

// The layer of this build, acting on the local machine's stores.
std::shared_ptr<const winSystem> newWinSystem();

// The service whose presence marks an Exchange server.
inline constexpr std::string_view kExchangeService = "MSExchangeServiceHost";

// Whether Exchange manages the binding: its port (after the last colon of
// Key) is exactly "443" or "444" and the Exchange service exists.
bool exchangeOwned(const winSystem& sys, const sslBinding& binding);

// The address family of an IP binding's address record.
enum class bindingFamily { IPv4, IPv6, Other };

// The Key of an IP binding: "a.b.c.d:port", "[v6]:port", an IPv4 address in
// IPv6 form in dotted form without brackets, ":port" for any other family.
// addr holds 4 bytes for IPv4 and 16 for IPv6; other lengths count as Other.
std::string ipBindingKey(bindingFamily family, std::span<const std::uint8_t> addr, std::uint16_t port);
// The Key of an SNI binding: host, a colon and the port; a host holding a
// colon stands in brackets.
std::string sniBindingKey(std::string_view host, std::uint16_t port);

// The bytes of a thumbprint given as hexadecimal; empty
// for odd lengths, non-hexadecimal characters or empty input.
std::string decodeThumbprint(std::string_view hex);
// thumbprint without its spaces, for the lookups that accept them.
std::string withoutSpaces(std::string_view thumbprint);
// Whether two thumbprints are equal, letter case ignored.
bool sameThumbprint(std::string_view a, std::string_view b);

// err with "; binding KEY could not be restored: " and the restore's error
// behind its text, so that a message saying a binding was restored never
// stands alone when the restore failed. err stays the cause, so its
// catalogue key still renders in other languages.
Error withUnrestored(Error err, std::string_view key, const Error& restore);

}  // namespace quorvane::deploy
