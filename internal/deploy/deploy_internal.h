#pragma once

// Included by deploy/*.cpp, the package's tests and its benchmark only.

#include <openssl/types.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deploy/deployer.h"
#include "deploy/material.h"
#include "deploy/reload_batch.h"
#include "deploy/shell.h"
#include "i18n/message.h"

namespace quorvane::deploy {

// Ownership of the OpenSSL objects the package handles.
struct osslFree {
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
};
using x509Ptr = std::unique_ptr<X509, osslFree>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, osslFree>;

// The success Result of the file, PFX, SSH, webhook and trust-store targets:
// one stored message and its English rendering.
template <class... A>
Result done(std::string_view key, const A&... args) {
  i18n::Text text = i18n::TextOf(key, args...);
  std::string message = text.In("en");
  return Result{.Message = std::move(message), .Text = std::move(text)};
}

// Option readers. Text counts only when the value is a string.
std::optional<std::string> textOption(const Options& options, std::string_view key);
// textOption, or empty text.
std::string textValue(const Options& options, std::string_view key);
// A whole number, the integer part of a float, the leading decimal digits of
// a text; def for anything else.
long long intValue(const Options& options, std::string_view key, long long def);
// A text that, trimmed and lower-cased, is "0", "no", "off", "nein" or "false".
bool isNo(const Options& options, std::string_view key);
// A text that, trimmed and lower-cased, is "1", "ja", "on", "yes" or "true".
bool isYes(const Options& options, std::string_view key);
// The boolean true or exactly "true", "1", "yes" or "on" (case matters).
bool isOn(const Options& options, std::string_view key);

// PEM material. parsePrivateKey reads the first "PRIVATE KEY" (PKCS#8),
// "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS#1) block: its parse
// failure is a plain error, its absence "err.deploy.no_key_in_pem".
quorvane::Result<pkeyPtr> parsePrivateKey(std::string_view pem);
// Every "CERTIFICATE" block in order; the first that does not parse fails
// with "err.deploy.parse_cert". No block is an empty list.
quorvane::Result<std::vector<x509Ptr>> parseCertificates(std::string_view pem);
// The number of "CERTIFICATE" blocks, unparsed.
int countCerts(std::string_view pem);
// The first "CERTIFICATE" block encoded anew; empty when there is none.
std::string firstCertificatePEM(std::string_view pem);
// The DNS names of the certificate's subject alternative names, in order.
std::vector<std::string> certDNSNames(const X509& cert);

// The algorithms of one PKCS#12 encoding (OpenSSL identifiers).
struct pfxProfile {
  int KeyPBE;                  // a PKCS#12 PBE, or -1 for PBES2 with KeyCipher
  const EVP_CIPHER* KeyCipher; // for PBES2
  int CertPBE;                 // a PKCS#12 PBE, or a cipher NID for PBES2
  std::size_t SaltLen;
  int Iterations;
  const EVP_MD* MACDigest;
  int MACIterations;
  std::size_t MACSaltLen;
  bool NeedsLegacyProvider;    // RC2 lives only in OpenSSL's legacy provider
};
// The profile of EncodePFX's encoding.
pfxProfile pfxProfileOf(PFXEncoding encoding);
// PBES2 (PBKDF2 with HMAC-SHA-256, AES-256-CBC) for key and certificates,
// HMAC-SHA-256 MAC; 2048 iterations each, 16-byte salts.
pfxProfile pbes2Profile();
// EncodePFX with the algorithms of profile: the same material, bags and
// failures.
quorvane::Result<std::string> encodePFXProfile(std::string_view password, const pfxProfile& profile,
                                               std::string_view certificate_pem, std::string_view key_pem,
                                               std::string_view issuer_pem);

struct pfxOptions {
  std::string Password;
  PFXEncoding Encoding = PFXEncoding::Modern;
};

struct bundlePaths {
  std::string Dir, CertPath, KeyPath, ChainPath, FullchainPath;
  std::string PFXPath, PFXPassword;  // set only when a PFX was asked for
};

// cert.pem, privkey.pem, chain.pem and fullchain.pem (and cert.pfx with
// pfx) into dir, each only when not empty, as one fileSet.
quorvane::Result<bundlePaths> writeBundle(const std::filesystem::path& dir, const std::optional<pfxOptions>& pfx,
                                          std::string_view certificate_pem, std::string_view key_pem,
                                          std::string_view issuer_pem);

// Writes data to path in place: a new file gets mode, an existing one is
// truncated and keeps its mode, owner and inode. Only for files nobody reads
// while they are written (a private temporary folder's); deployed files go
// through fileSet. The error is the operating system's.
quorvane::Result<void> writeInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Renames from over to, replacing a file there. The error is the
// operating system's text alone.
quorvane::Result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The start of a file: at most limit bytes, and whether there was more.
struct fileHead {
  std::string data;
  bool more = false;
};
// nullopt when the file does not exist; an error (the operating system's
// text) when it exists but is no regular file or cannot be read. A FIFO in
// the file's place is refused without waiting for a writer.
quorvane::Result<std::optional<fileHead>> readFileHead(const std::filesystem::path& path, std::size_t limit);

// How a process's end by a signal is worded after "signal: ", as
// "killed" (Unix builds; Windows processes end by no signal).
std::string signalText(int signal);

// Files that replace their targets whole, as one set. Stage writes each new
// content to an owner-only temporary file beside its target; Commit gives
// each its mode and owner (a replaced file's, or mode for a new one), syncs
// it and puts the set in place. A kill leaves every target either old or new,
// never empty or partial. Where the targets are all a folder holds and the
// folder is the target's own (FolderIsTheTargets), the set moves into a
// sibling folder that is swapped with it in one step; elsewhere the
// certificates are renamed first and the keys last, so a reader never finds
// a new key beside an old certificate.
// A certificate's symbolic link is followed and the file it names replaced; a
// key follows keyPlacementFor. A target that cannot be renamed over because
// it is a mount point of its own (a bind-mounted file) is written in place
// instead, as nothing else can reach it. Staged files that are not committed
// are removed on destruction and on every failure; those a kill left behind
// go with RemoveStagedLeftovers. The data passed to Stage must live until Commit.
class fileSet {
 public:
  // Turns a failure of one file into the caller's error.
  using wrapFn = std::function<Error(Error)>;

  fileSet() = default;
  fileSet(const fileSet&) = delete;
  fileSet& operator=(const fileSet&) = delete;
  ~fileSet();

  // A certificate or other public file. The error is the operating
  // system's, passed through wrap.
  quorvane::Result<void> Stage(const std::filesystem::path& path, std::string_view data, mode_t mode,
                               const wrapFn& wrap);
  // A file that holds a private key (0600 when new).
  quorvane::Result<void> StageKey(const std::filesystem::path& path, std::string_view data, const wrapFn& wrap);
  // For a target whose folder is its own by its settings (the file
  // target's): Commit may swap the folder whole when the set is all it
  // holds. Targets that share folders with others never swap, as a
  // concurrent writer's files would go with the old folder.
  void FolderIsTheTargets() { own_folder_ = true; }
  // Puts the set in place and stops at the first failure (what was renamed
  // before it stays); the rest is removed.
  quorvane::Result<void> Commit();

 private:
  struct staged {
    std::filesystem::path target, temp;
    std::string_view data;
    mode_t mode;
    wrapFn wrap;
    bool key = false;
    int fd = -1;                     // the open temporary file, until it is finished
    long long uid = -1, gid = -1;    // the owner and group to give it; -1 keeps ours
  };
  quorvane::Result<void> StageAs(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                 const wrapFn& wrap, bool key);
  // Gives a staged file its owner and mode, syncs and closes it; the error
  // is unwrapped.
  static quorvane::Result<void> Finish(staged& s);
  // Puts one staged file in its target's place; the error is unwrapped.
  static quorvane::Result<void> Place(const staged& s);
  // Closes and removes what is left of a staged file.
  static void Discard(staged& s);
  // The folder that holds the set's targets and nothing but them and the
  // set's staged files; nullopt for anything else and for a set of one.
  static std::optional<std::filesystem::path> OwnFolder(const std::vector<staged>& set);
  // The set moved into a sibling of its folder, finished there and swapped
  // with it; false when the folder holds anything else or the system cannot
  // swap. A failure to finish a file is wrapped.
  quorvane::Result<bool> SwapFolder(std::vector<staged>& set);

  std::vector<staged> staged_;
  bool own_folder_ = false;
};

// One file replaced whole, as a fileSet of one.
quorvane::Result<void> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                   const fileSet::wrapFn& wrap);

// replaceFile with its own errors: a new file is 0600, an existing one keeps
// its mode and owner. The error is the operating system's.
quorvane::Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// A new 0700 folder in the system's temporary folder, named pattern with its
// "*" replaced by a random text. The caller removes it.
quorvane::Result<std::filesystem::path> privateTempDir(std::string_view pattern);
// Removes the folder, everything in it included, when the deployment ends.
class removeOnExit {
 public:
  explicit removeOnExit(std::filesystem::path dir) : dir_(std::move(dir)) {}
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;
  ~removeOnExit() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

// Creates path and its missing parents as 0700; existing folders keep their mode.
quorvane::Result<void> makePrivateDir(const std::filesystem::path& path);
// Creates path and its missing parents with mode; existing folders keep theirs.
quorvane::Result<void> makeDirs(const std::filesystem::path& path, mode_t mode);

// The file name form of a domain: "*" to "_wildcard", "/", ":" and "\" to
// "_"; "certificate" when that leaves nothing.
std::string safeFileName(std::string_view domain);

// Whether a certificate name may appear in a command or its environment
// ("err.deploy.name_chars" when not).
quorvane::Result<void> checkCommandName(std::string_view name);
// checkCommandName on the value of every "QUORVANE_DOMAIN=" entry.
quorvane::Result<void> checkCommandEnv(const std::vector<std::string>& env);

// Runs a reload command (rewritten by SafeReload) under a 60 s limit with
// QUORVANE_DOMAIN set; a failure is "err.deploy.reload_failed" with name
// and output.
quorvane::Result<void> runReload(const base::Context& ctx, std::string_view name, const Options& options,
                                 std::string_view command, std::string_view domain);
// Whether a command may wait for the end of the run: a service, web server,
// container or proxy command that does not mention the product's variables.
bool batchable(std::string_view command);
// Adds a batchable command to the run's batch when ctx carries one
// (returns true), otherwise runs it at once through runReload.
quorvane::Result<bool> reloadOrDefer(const base::Context& ctx, std::string_view name, const Options& options,
                                     std::string_view command, std::string_view domain);

// What a task's context carries under batchKey.
struct batchTask {
  ReloadBatch* batch = nullptr;
  std::string task;
};
extern const char batchKey;
// ctx carrying batch for task under batchKey.
base::Context withBatchTask(const base::Context& ctx, ReloadBatch& batch, std::string_view task);
// A copy of the batch's deferred reloads in the order first added.
std::vector<batchedReload> batchOrder(const ReloadBatch& batch);

}  // namespace quorvane::deploy
