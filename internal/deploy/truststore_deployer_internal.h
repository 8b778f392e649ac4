#pragma once

// The trust-store target and its installers. Included by deploy/*.cpp and
// the package's tests only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deploy/deploy_internal.h"
#include "deploy/deployer.h"
#include "deploy/shell.h"

namespace quorvane::deploy {

// Installs CA certificates into the system's trust store.
class trustInstaller {
 public:
  virtual ~trustInstaller() = default;
  // Installs every certificate in order and says where they went. A failure
  // is a localisable error and may leave the earlier ones installed;
  // installing a certificate that is already there is no error.
  virtual quorvane::Result<std::string> install(const base::Context& ctx, const std::vector<x509Ptr>& certs) const = 0;
};

// The LocalMachine system stores as the Windows trust installer writes them.
class trustStores {
 public:
  virtual ~trustStores() = default;
  // Adds one DER certificate to a system store opened writable, keeping a
  // copy that is already there. Fails with "err.deploy.open_store",
  // "err.deploy.parse_cert" or "err.deploy.add_to_store".
  virtual quorvane::Result<void> addCert(std::string_view store, std::string_view der) const = 0;
  // Whether the store holds the certificate with that thumbprint; any
  // failure reads as false.
  virtual bool hasCert(std::string_view store, std::string_view thumbprint) const = 0;
};

// The Windows installer: self-signed certificates into "Root", the others
// into "CA".
class winTrust final : public trustInstaller {
 public:
  explicit winTrust(std::shared_ptr<const trustStores> sys) : sys_(std::move(sys)) {}
  quorvane::Result<std::string> install(const base::Context& ctx, const std::vector<x509Ptr>& certs) const override;
  // Adds der to store and reads it back: a store that said yes but holds
  // nothing fails with "err.deploy.import_not_in_store".
  quorvane::Result<void> add(std::string_view store, std::string_view der) const;

 private:
  std::shared_ptr<const trustStores> sys_;
};

// Runs a program with its arguments under ctx: combined output and failure.
using commandRunner = std::function<ShellResult(const base::Context& ctx, const std::vector<std::string>& args)>;

// The installer of Unix systems: PEM files in the first trust folder that
// exists (below root, which is empty outside tests), then the folder's
// trust update command.
class fileTrust final : public trustInstaller {
 public:
  fileTrust(std::filesystem::path root, commandRunner run) : root_(std::move(root)), run_(std::move(run)) {}
  // Returns the folder's path as the system knows it (without root).
  quorvane::Result<std::string> install(const base::Context& ctx, const std::vector<x509Ptr>& certs) const override;

 private:
  std::filesystem::path root_;
  commandRunner run_;
};

// Runs args[0] from PATH with the process's environment; a non-zero exit is
// a failure "exit status N".
ShellResult runTrustCommand(const base::Context& ctx, const std::vector<std::string>& args);

// The local machine's system stores (Windows builds).
std::shared_ptr<const trustStores> newTrustStores();

// The installer of this build: winTrust on the local machine's stores on
// Windows, fileTrust on the real trust folders elsewhere.
std::shared_ptr<const trustInstaller> newTrustInstaller();

// Whether the encoded subject and issuer are equal byte for byte and the
// signature verifies with the certificate's own key (SHA-1 included).
bool isSelfSigned(const X509& cert);

// The CA certificates of a bundle: the certificate PEM and the issuer PEM,
// in order, each distinct DER once, kept when it has the CA flag or is
// self-signed. Fails with "err.deploy.parse_cert" or
// "err.deploy.truststore_no_ca".
quorvane::Result<std::vector<x509Ptr>> bundleCAs(const Bundle& bundle);

// "quorvane-<name>-<first 4 bytes of the SHA-1 in hex><ending>", the name
// made of the common name (or the RFC 2253 subject) in letters a-z and
// digits, other runs as "-", at most 40 characters, "ca" when empty.
std::string trustFileName(const X509& cert, std::string_view ending);

// The common name of the subject, or the whole subject in RFC 2253 form.
std::string trustCertName(const X509& cert);

// Type "truststore": installs the CA certificates of the bundle into the
// system's trust store. Windows and Linux.
class trustStoreDeployer final : public Deployer {
 public:
  explicit trustStoreDeployer(std::shared_ptr<const trustInstaller> sys) : sys_(std::move(sys)) {}
  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows", "linux"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "truststore"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  std::shared_ptr<const trustInstaller> sys_;
};

// The registry's trust-store target with this build's installer.
std::unique_ptr<trustStoreDeployer> NewTrustStoreDeployer();

}  // namespace quorvane::deploy
