#pragma once

// The scan environment every detector reaches the host through, the scanner
// table and the routines the detectors share; what only one detector and its
// tests use is in that detector's header (nginx_internal.h and the others).
// Included by discover/*.cpp, the package's tests and its fuzz targets only.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "discover/report.h"
#include "discover/scan.h"
#include "discover/trust_internal.h"
#include "i18n/message.h"

namespace quorvane::winacl {
class System;
}
namespace quorvane::winreg {
class Registry;
}

namespace quorvane::discover {

// The most bytes a file read or a program's output gives.
inline constexpr std::size_t kMaxReadBytes = 4194304;
// How deep web server configurations may include each other, and how many
// files one reader may open, so an include loop or glob ends.
inline constexpr int kMaxIncludeDepth = 10;
inline constexpr int kMaxFileReads = 2000;
// The registry key under which Windows keeps its services.
inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// A folder walk stops once it has collected more than this many entries,
// and a glob once it has looked at this many names.
inline constexpr std::size_t kMaxWalkEntries = 2000;
// The most applications one report holds.
inline constexpr std::size_t kMaxApps = 1000;

// One listening TCP socket.
struct listener {
  std::string Addr;
  int Port = 0;
  // Owning process; 0 when the system does not report it.
  int PID = 0;
  std::string Name;
  std::string Path;
  std::string KC;
  // Windows only: the security identifier of the process's owner.
  std::string SID;
};

// The listener list of one scan with the error of reading it.
struct listenerList {
  std::vector<listener> ls;
  std::optional<Error> err;
};

// One running container as "docker inspect" prints it (members read only).
struct dockerMount {
  std::string Source;
  std::string Destination;
  bool RW = false;
};
struct dockerBinding {
  std::string HostIP;
  std::string HostPort;
};
struct dockerContainer {
  std::string Name;
  std::vector<std::string> Args;
  struct {
    std::string Image;
    std::map<std::string, std::string> Labels;
  } Config;
  std::vector<dockerMount> Mounts;
  struct {
    std::map<std::string, std::vector<dockerBinding>> PortBindings;
  } HostConfig;

  // Name without one leading "/".
  std::string name() const;
  // The non-empty host ports bound to port/tcp, in their order.
  std::vector<std::string> hostPorts(std::string_view port) const;
  // The host path of a path inside the container; empty when no mount covers it.
  std::string toHost(std::string_view path) const;
};

// The host path of a path inside a container by its mounts: the longest
// covering destination, the earlier mount on a tie; empty when none covers it.
std::string mountToHost(const std::vector<dockerMount>& mounts, std::string_view path);

// The container cache of one scan.
struct dockerList {
  std::vector<dockerContainer> containers;
  std::optional<Error> err;
};

// Trust hints a detector attaches to what it found; never reported.
struct appTrust {
  std::vector<std::string> files;
  std::string service;
  std::string account;
  // A finding the detector made itself: used as it is, nothing is judged.
  std::optional<distrust> reason;
};

// One find of a detector: the application and its hints.
struct found {
  App app;
  appTrust tr;
};

// One installed Windows service.
struct winService {
  std::string Name;
  std::string Exe;
  std::string Image;
  std::string Account;

  // Whether the service runs the program, or reads the configuration, at path.
  bool runs(std::string_view path) const;
  bool operator==(const winService&) const = default;
};

// The registry (below HKEY_LOCAL_MACHINE, read only) and the local
// machine's certificate stores of a Windows host.
class winSys {
 public:
  virtual ~winSys() = default;
  // (text, present): REG_SZ and REG_EXPAND_SZ as stored, REG_DWORD in
  // decimal, REG_MULTI_SZ joined by ",", REG_BINARY as upper-case hex;
  // anything else, or a missing key or value, is not present.
  virtual std::pair<std::string, bool> regValue(std::string_view key, std::string_view name) = 0;
  virtual std::vector<std::string> regSubkeys(std::string_view key) = 0;
  virtual std::vector<std::string> regValueNames(std::string_view key) = 0;
  // Certificates of one store in store order; a missing store gives none.
  virtual std::vector<Cert> storeCerts(std::string_view store) = 0;
  // The listening TCP sockets with their processes, in the system's order.
  virtual Result<std::vector<listener>> tcpListeners() = 0;
  // The certificate of "My" or "WebHosting" (which wins) with that
  // thumbprint, ignoring case.
  std::optional<Cert> storeCert(std::string_view thumbprint);

 private:
  std::optional<std::map<std::string, Cert>> index_;
};

// A Windows host read from files: a registry export in the .reg text format
// and one folder of certificate files (PEM or DER) per store, read in name
// order. Values of other types read as not present. Its listeners are a JSON
// list of listener objects (parseListenerJSON), none until one is set.
class simWinSys final : public winSys {
 public:
  // reg: the text of a .reg file (UTF-8, or UTF-16LE with its byte-order mark).
  // stores: folder holding one folder per store name.
  static Result<std::unique_ptr<simWinSys>> Load(std::string_view reg, std::string stores);

  std::pair<std::string, bool> regValue(std::string_view key, std::string_view name) override;
  std::vector<std::string> regSubkeys(std::string_view key) override;
  std::vector<std::string> regValueNames(std::string_view key) override;
  std::vector<Cert> storeCerts(std::string_view store) override;
  Result<std::vector<listener>> tcpListeners() override;

  void SetListeners(std::string json) { listeners_ = std::move(json); }
  // Registry reads so far, for tests of the service cache.
  int RegReadsForTest() const { return reads_; }

 private:
  struct value {
    std::string name;
    std::optional<std::string> text;  // none: a type that reads as not present
  };
  struct key {
    std::string name;  // as written
    std::vector<std::string> subkeys;
    std::vector<value> values;
  };
  const key* find(std::string_view path);

  std::map<std::string, key> keys_;  // by lower-case path
  std::string stores_;
  std::string listeners_;
  int reads_ = 0;
};

// The DER of a store's certificates in store order; none for a store that
// does not exist or cannot be read.
using storeReader = std::function<std::vector<std::string>(std::string_view store)>;
// The listening TCP sockets of the host (hostTCPListeners on Windows).
using listenerReader = std::function<Result<std::vector<listener>>()>;

// A Windows host through the machine's own layers: the registry (opened for
// reading in the native view), the local machine's stores and the system's
// connection table; without a listener reader it lists no listeners.
class registryWinSys final : public winSys {
 public:
  registryWinSys(std::shared_ptr<winreg::Registry> reg, storeReader stores, listenerReader listeners = nullptr)
      : reg_(std::move(reg)), stores_(std::move(stores)), listeners_(std::move(listeners)) {}

  std::pair<std::string, bool> regValue(std::string_view key, std::string_view name) override;
  std::vector<std::string> regSubkeys(std::string_view key) override;
  std::vector<std::string> regValueNames(std::string_view key) override;
  std::vector<Cert> storeCerts(std::string_view store) override;
  Result<std::vector<listener>> tcpListeners() override;

 private:
  std::shared_ptr<winreg::Registry> reg_;
  storeReader stores_;
  listenerReader listeners_;
};

// The .reg reader behind simWinSys, for the fuzz target: keys in file order
// with their values; a value's text is none for types that read as not
// present. Fails on text that is no registry export.
struct regValueEntry {
  std::string name;
  std::optional<std::string> text;
  // The registry's number of the value's type (1 text, 2 expandable text,
  // 3 binary, 4 32-bit, 7 multi-text, ...).
  int type = 0;
};
struct regKeyEntry {
  std::string path;
  std::vector<regValueEntry> values;
};
Result<std::vector<regKeyEntry>> parseRegFile(std::string_view text);

// What a truster's lstat gives.
struct unixStat {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t perm = 0;
  bool link = false;
  // Named users (uids) and groups (gids) the access ACL lets write, after its mask.
  std::vector<std::uint32_t> aclUsers;
  std::vector<std::uint32_t> aclGroups;
};

// A path that is not there (sysLstat).
inline constexpr Sentinel errNotExist{"no such file or directory"};

// The status of a path without following a final link, with the writers
// its POSIX access ACL names.
Result<unixStat> sysLstat(const std::string& path);

// The named writers of a system.posix_acl_access value; none for a value
// that is no ACL of the known version.
void parseAccessACL(std::string_view xattr, unixStat& st);

class env;

// Judges who can change files (see unixTrust and winTrust).
class truster {
 public:
  virtual ~truster() = default;
  // The finding for path, where accounts count as trusted besides the
  // administrators and the system; none when nobody else can change it.
  virtual std::optional<distrust> check(env& e, std::string_view path, const std::vector<std::string>& accounts) = 0;
  // The account owning path, as an account text check accepts; empty when unknown.
  virtual std::string owner(env& e, std::string_view path) = 0;
  // The account of a listener's process and whether it may be trusted as
  // the application's service account.
  virtual std::pair<std::string, bool> process(env& e, const listener& l) = 0;
};

// The Windows truster over a Windows system layer: owners and access rules
// of the path and every folder above it.
std::shared_ptr<truster> newWinTrust(std::shared_ptr<winacl::System> system);

// Account tables of /etc/passwd, /etc/group and /etc/login.defs.
struct unixUsers {
  std::unordered_map<std::string, std::uint32_t> uid;
  std::unordered_map<std::uint32_t, std::string> name;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> primary;
  std::unordered_map<std::uint32_t, std::vector<std::string>> members;
  std::unordered_map<std::uint32_t, std::string> group;
  std::uint32_t uidMin = 1000;
};
unixUsers parseUnixUsers(std::string_view passwd, std::string_view group, std::string_view login_defs);

// The Unix truster: ownership, permission bits and the access ACL of the
// path and every folder above it, read through the environment.
class unixTrust final : public truster {
 public:
  using lstatFunc = std::function<Result<unixStat>(const std::string& path)>;
  using readlinkFunc = std::function<Result<std::string>(const std::string& path)>;
  // Host paths in, host paths out; both are mapped by the caller.
  unixTrust(lstatFunc lstat, readlinkFunc readlink);
  // Over sysLstat and the environment's readlink, both through its root.
  static std::shared_ptr<unixTrust> ForEnv();

  std::optional<distrust> check(env& e, std::string_view path, const std::vector<std::string>& accounts) override;
  std::string owner(env& e, std::string_view path) override;
  std::pair<std::string, bool> process(env& e, const listener& l) override;

 private:
  const unixUsers& accounts(env& e);
  std::vector<std::uint32_t> allowed(env& e, const std::vector<std::string>& accounts);
  std::string userName(env& e, std::uint32_t uid);
  std::optional<distrust> walk(env& e, const std::string& path, const std::vector<std::uint32_t>& ok, int depth);
  std::optional<distrust> verdict(env& e, const std::string& path, const unixStat& st,
                                  const std::vector<std::uint32_t>& ok);
  bool closedGroup(env& e, std::uint32_t gid, const std::vector<std::uint32_t>& ok);
  Result<unixStat> lstat(env& e, const std::string& path);
  Result<std::string> readlink(env& e, const std::string& path);

  lstatFunc lstat_;
  readlinkFunc readlink_;
  std::optional<unixUsers> users_;
  std::optional<std::map<std::string, std::optional<distrust>>> cached_;
};

// The scan environment: one per scan, handed to every detector, which
// reaches the host only through it. Used by the scan's task only.
class env {
 public:
  std::string root;
  std::string goos;
  std::string hostname;
  // The program search path.
  std::string searchPath;
  // The program extensions of a Windows host (PATHEXT).
  std::string pathExt;
  // Replaces runCommand when set.
  std::function<RunOutput(const base::Context&, const std::string&, const std::vector<std::string>&)> runner;
  std::shared_ptr<winSys> win;
  std::optional<std::vector<winService>> svcs;
  std::function<std::optional<Cert>(const listener&)> probe;
  std::shared_ptr<truster> trust;
  // The limit of one program run.
  std::chrono::nanoseconds commandLimit = std::chrono::seconds(30);
  // The listener list, read on the first request of the scan.
  std::optional<listenerList> lst;
  // The container list, read on the first request of the scan.
  std::optional<dockerList> docker;
  // The patterns whose glob stopped at kMaxWalkEntries names, in order;
  // the scan notes them in its report.
  mutable std::vector<std::string> cutGlobs;

  bool windows() const { return goos == "windows"; }

  // Runs a program through runner, or runCommand when there is none.
  RunOutput run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args);

  Result<std::string> read(std::string_view path) const;
  bool exists(std::string_view path) const;
  bool isDir(std::string_view path) const;
  // The paths that match pattern, sorted. Looks at most at kMaxWalkEntries
  // names; a pattern that needs more gives the matches found by then on its
  // last level and is added to cutGlobs.
  std::vector<std::string> glob(std::string_view pattern) const;
  std::vector<std::string> files(std::string_view folder) const;
  std::string join(std::string_view folder, std::string_view name) const;
  bool isAbs(std::string_view path) const;
  std::string dir(std::string_view path) const;
  Result<std::string> readlink(std::string_view path) const;
  std::optional<Cert> certFile(std::string_view path) const;
  bool execTrusted(std::string_view program);
  std::string abs(std::string_view path) const;
  // abs with "/" as the one separator, as the folder walks split it.
  std::string walkPath(std::string_view path) const;
  std::string rel(std::string_view path) const;
  // The modification time of a file (links followed) and whether it could be read.
  std::pair<base::Time, bool> mtime(std::string_view path) const;
  // The path with every link resolved, when that differs from it; empty
  // when the path is empty, cannot be resolved or holds no link.
  std::string realPath(std::string_view path) const;

  // The listeners of the host with the error of reading them, read once per scan.
  std::pair<const std::vector<listener>&, const std::optional<Error>&> listeners(const base::Context& ctx);
  // The certificate a listener's port presents, or none.
  std::optional<Cert> probeTLS(const base::Context& ctx, const listener& l);
  // The running containers with the error of listing them, read once per scan.
  std::pair<const std::vector<dockerContainer>&, const std::optional<Error>&> containers(const base::Context& ctx);

  // Trust.
  void judge(App& app, const appTrust& tr);
  std::optional<distrust> distrusts(const App& app, const appTrust& tr);
  std::vector<std::string> serviceAccounts(const App& app, const appTrust& tr);
  std::string unitUser(std::string_view unit) const;

  // Windows services (empty without Windows access).
  const std::vector<winService>& winServices();
  std::string serviceAccount(std::string_view service);
};

// The environment of a scan over host.
env newEnv(const HostAccess& host);

// A detector: the applications it found, in order, and at most one error.
struct scanResult {
  std::vector<found> apps;
  std::optional<Error> err;
};
using checkFunc = std::function<scanResult(const base::Context&, env&)>;
// A detector's result of apps found without an error.
scanResult foundApps(std::vector<App> apps);
// The "service" target for cert, key and reload, leaving out what is empty.
Suggestion serviceSuggestion(std::string_view cert, std::string_view key, std::string_view reload);
// Suggests the "service" target for app's files, when it has a certificate file.
void suggestService(App& app, std::string_view reload);

// One row of the scanner table.
struct scanner {
  std::string kind;
  std::vector<std::string> goos;  // empty: every system
  checkFunc check;
  bool runsOn(std::string_view os) const;
};

// The scanner table, in the order the detectors run.
const std::vector<scanner>& scanners();

// Drops the "tlsport" and "httpsys" finds whose port another application claims.
std::vector<App> dropClaimed(std::vector<App> apps);
// Marks each unmanaged TLS application whose certificate another tool renews.
void detectRenewal(const base::Context& ctx, env& e, std::vector<App>& apps);

// The steps of a scan a test may replace.
struct scanSteps {
  std::vector<scanner> rows = scanners();
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);
  const base::Clock* clock = &base::RealClock::Get();
  // Drops bare ports and bindings that another application claims.
  std::function<std::vector<App>(std::vector<App>)> dropClaimed = discover::dropClaimed;
  // Sets RenewedBy and RenewalDetail where a renewal tool is found.
  std::function<void(const base::Context&, env&, std::vector<App>&)> detectRenewal = discover::detectRenewal;
};

Report scan(const base::Context& ctx, env& e, const scanSteps& steps = {});
// Runs one detector; whatever it throws becomes err.scan.panic.
scanResult runScanner(const base::Context& ctx, env& e, const scanner& row);
// Normalises one find before it enters the report.
void finishApp(env& e, found& f);
// A path as the report holds it: on Windows hosts an absolute path (drive
// or UNC) with "\" as its one separator; anything else unchanged.
std::string reportPath(const env& e, std::string path);
// Appends one problem line and its localisable form (dropped when it does
// not render to the line), keeping errors_msg aligned with errors.
void addError(Report& report, std::string line, i18n::Text text);
// The localisable form of a detector's error line; empty when the error
// carries no localisable part.
i18n::Text scanErrorText(std::string_view kind, const Error& err);
// The argument of msg.scan.stopped for the context's error.
std::string ctxErrArg(const Error& err);
// Trimmed, non-empty, first of equal entries, in their first order.
std::vector<std::string> uniq(const std::vector<std::string>& list);
template <class... A>
void noteManagedBy(App& app, std::string_view key, const A&... args) {
  app.ManagedByMsg = i18n::TextOf(key, args...);
  app.ManagedBy = app.ManagedByMsg.String();
}

// Runs a program found over the environment's search path, after the trust
// check, within the command limit, with standard output only.
RunOutput runCommand(const base::Context& ctx, env& e, const std::string& program,
                     const std::vector<std::string>& args);

// Whether a file-name pattern matches name: "*" (leading dots too), "?" and
// bracketed classes; nullopt for a malformed pattern. fold: ignore case.
std::optional<bool> globMatch(std::string_view pattern, std::string_view name, bool fold);

// Certificate summaries.
Cert certInfo(const X509& cert);
std::optional<Cert> parseCert(std::string_view data);
// A PKCS#12 file or Java keystore opened with password.
std::optional<Cert> keystoreCert(std::string_view data, std::string_view password);
// The first certificates (DER) of a JKS keystore's entries, after its
// integrity check against password; none for anything else.
std::optional<std::vector<std::string>> readJKS(std::string_view data, std::string_view password);

// Windows services.
std::string serviceExe(std::string_view command_line);
std::string serviceExeBase(const winService& svc);
std::vector<std::string> winAncestors(std::string_view path, std::size_t n);
std::map<std::string, std::string> tomcatServices(env& e);
struct apacheRoot {
  std::string conf;
  std::string serverRoot;
};
struct apacheService {
  apacheRoot root;
  std::string svc;
};
std::vector<apacheService> apacheServices(env& e);
struct nginxService {
  std::string conf;
  std::string svc;
};
std::vector<nginxService> nginxServices(env& e);
std::string vendorManaged(std::string_view path);

// Whether JSON text nests arrays and objects deeper than limit; decoding
// such text is refused before it starts.
bool jsonTooDeep(std::string_view text, int limit = 64);
// The most JSON nesting the decoders of program output accept.
inline constexpr int kMaxJSONDepth = 64;

// Listening ports.
std::vector<listener> parseSS(std::string_view output);
// A JSON list of listener objects (keys a, port, pid, name, path, kc, sid;
// one object alone reads as a list of one): (listeners, decoding error).
std::pair<std::vector<listener>, std::optional<Error>> parseListenerJSON(std::string_view output);
std::pair<std::vector<listener>, std::optional<Error>> readListeners(const base::Context& ctx, env& e);
// The ports scanTLSPorts probes, in order.
std::vector<listener> probeChoice(const std::vector<listener>& ls);
scanResult scanTLSPorts(const base::Context& ctx, env& e);
scanResult scanHTTPSys(const base::Context& ctx, env& e);
bool isLoopback(std::string_view addr);
std::string programName(const listener& l);

// The PowerShell command that restarts a Windows service; empty without one.
std::string restartService(std::string_view svc);

}  // namespace quorvane::discover
