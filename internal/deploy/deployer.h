#pragma once

// The contract every deployment target implements, the material it gets and
// the registry that maps type keys to targets.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "i18n/message.h"

namespace quorvane::deploy {

// A task's configuration: a JSON object from option key to value. A null
// value stands for an absent map; every option then reads as absent.
using Options = nlohmann::json;

// The operating systems a target runs on ("windows", "linux", "darwin",
// "freebsd"); empty means any. The pseudo-platforms "certified-app" and
// "glimmerant" match no operating system.
struct Capabilities {
  std::vector<std::string> Platforms;
};

// The certificate material of one deployment, all PEM text.
struct Bundle {
  std::string Domain;          // the certificate's common name
  std::string CertificatePEM;  // the leaf, possibly followed by its chain
  base::Secret PrivateKeyPEM;  // unencrypted PKCS#8, PKCS#1 or SEC 1
  std::string IssuerPEM;       // the issuer chain as stored; may be empty
};

// What a deployment did: Message in English, Text in stored form (may be
// empty; readers then show Message).
struct Result {
  std::string Message;
  i18n::Text Text;
};

// One deployment target. Implementations are stateless and shared between
// concurrent deployments, so every method must be safe to call from any
// thread at once.
class Deployer {
 public:
  virtual ~Deployer() = default;

  virtual deploy::Capabilities Capabilities() const = 0;
  // Installs the material. Honours ctx's cancellation and deadline; a
  // failure is a localisable error (keys "err.deploy.*", "err.ssh.*").
  virtual quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                          const Options& options) const = 0;
  // The type key under which the target is registered.
  virtual std::string Type() const = 0;
  // Checks the options without touching anything.
  virtual quorvane::Result<void> Validate(const Options& options) const = 0;
};

// Type key to target. Filled at construction and by Register during
// start-up; afterwards only read, so any number of threads may deploy
// through it at once.
class Registry {
 public:
  Registry() = default;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the target under its Type(), replacing one of the same key. Not
  // thread-safe: call it only before the registry is shared.
  void Register(std::unique_ptr<Deployer> deployer);
  // The target registered under type, or nullptr.
  const Deployer* Get(std::string_view type) const;
  // The registered type keys, in byte order.
  std::vector<std::string> Types() const;
  // The type keys of the targets that run on the system this program was
  // built for, in byte order.
  std::vector<std::string> LocalTypes() const;
  // The same for the operating system os ("linux", "windows", ...).
  std::vector<std::string> LocalTypesFor(std::string_view os) const;
  // The target's Validate; "err.deploy.unknown_type" for an unregistered type.
  quorvane::Result<void> Validate(std::string_view type, const Options& options) const;
  // Looks the type up ("err.deploy.unknown_type"), validates (its error is
  // returned and nothing is deployed) and returns the target's Deploy
  // unchanged. ctx passes through untouched: time limits are the caller's.
  quorvane::Result<Result> Deploy(const base::Context& ctx, std::string_view type, const Options& options,
                                  const Bundle& bundle) const;

 private:
  std::map<std::string, std::unique_ptr<Deployer>, std::less<>> by_type_;
};

// Whether d runs on the operating system named os ("linux", "windows",
// ...): its platform list is empty or names it.
bool supportsPlatform(const Deployer& d, std::string_view os);

// A registry holding each target under its Type(); of two with one key the
// later wins.
Registry NewRegistry(std::vector<std::unique_ptr<Deployer>> deployers);

// The built-in targets, in catalogue order; the server adds "self" itself.
Registry DefaultRegistry();

}  // namespace quorvane::deploy
