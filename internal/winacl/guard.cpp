#include <algorithm>
#include <array>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/wake.h"
#include "winacl/guard_internal.h"

namespace quorvane::winacl {
namespace {

constexpr std::array kRepairPrivileges{"SeTakeOwnershipPrivilege", "SeRestorePrivilege", "SeBackupPrivilege"};

void appendOnce(std::vector<std::string>& list, const std::string& sid) {
  if (std::find(list.begin(), list.end(), sid) == list.end()) list.push_back(sid);
}

bool notThere(const Error& err) { return err.Is(ErrNotThere); }

// The answer slot of one background lookup: room for one answer, so the
// lookup never blocks even when nobody waits any more.
struct lookupSlot {
  base::Wake wake;
  base::Mutex mu;
  std::optional<account> answer QV_GUARDED_BY(mu);
};

bool memberOf(System& system, std::string_view user, std::string_view group) {
  auto groups = system.LocalGroups(user);
  if (!groups) return false;
  return std::any_of(groups->begin(), groups->end(),
                     [&](const std::string& g) { return base::EqualFoldASCII(g, group); });
}

account resolveAccount(System& system, const std::string& sid, const std::optional<std::string>& group) {
  auto found = system.LookupSID(sid);
  if (!found) return {.name = sid, .admin = false};
  std::string qualified = found->Domain.empty() ? found->Name : found->Domain + "\\" + found->Name;
  bool admin = found->User && group && memberOf(system, qualified, *group);
  return {.name = qualified + " (" + sid + ")", .admin = admin};
}

// Enables the repair privileges for one call and puts them back when it ends.
class privilegeScope {
 public:
  explicit privilegeScope(System& system) : system_(system) {
    auto token = system_.OpenPrivilegeToken();
    if (!token) return;
    token_ = *token;
    for (const char* name : kRepairPrivileges) {
      auto previous = system_.AdjustPrivilege(token_, name, true);
      if (previous && previous->has_value()) changed_.emplace_back(name, **previous);
    }
  }
  privilegeScope(const privilegeScope&) = delete;
  privilegeScope& operator=(const privilegeScope&) = delete;
  ~privilegeScope() {
    if (token_ == 0) return;
    for (const auto& [name, previous] : changed_) (void)system_.AdjustPrivilege(token_, name, previous);
    system_.Close(token_);
  }

 private:
  System& system_;
  Handle token_ = 0;
  std::vector<std::pair<std::string, bool>> changed_;
};

// Closes a handle when it goes out of scope.
class handleCloser {
 public:
  handleCloser(System& system, Handle h) : system_(system), h_(h) {}
  handleCloser(const handleCloser&) = delete;
  handleCloser& operator=(const handleCloser&) = delete;
  ~handleCloser() { system_.Close(h_); }

 private:
  System& system_;
  Handle h_;
};

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

std::string parentPath(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return "";
  // Keep the separator of a volume root ("C:\").
  if (cut > 0 && path[cut - 1] == ':') return std::string(path.substr(0, cut + 1));
  return std::string(path.substr(0, cut));
}

// One Dir or File call.
class walk {
 public:
  walk(WindowsPlatform& platform, const Options& options) : platform_(platform), system_(platform.system()), options_(options) {}

  Report dir(std::string_view path);
  Report file(std::string_view path, std::string_view rel);

 private:
  // Builds the working record and checks the volume; false when the call stops.
  bool start(std::string_view path);
  Result<Opened> open(const std::function<Result<Opened>(std::uint32_t)>& attempt, bool folder, bool leftover) const;
  Result<Opened> openPath(std::string_view path, bool folder, bool leftover) const;
  Result<Opened> openAt(Handle parent, const DirEntry& e, bool leftover) const;
  void tree(Handle folder, const std::string& path, const std::string& rel);
  bool entry(Handle h, std::uint32_t granted, const std::string& path, const std::string& rel, bool leftover,
             const Result<entryFacts>& facts);
  Result<void> create(std::string_view path);
  Result<void> makeParents(std::string_view path);
  Result<void> setRules(Handle h, bool folder, bool program);
  bool isLeftover(std::string_view rel) const { return options_.Leftover && options_.Leftover(rel); }
  bool isProgram(std::string_view rel) const { return options_.Program && options_.Program(rel); }
  void fail(std::string_view path, Error cause) { report_.Errs.push_back(atPath(path, std::move(cause))); }

  WindowsPlatform& platform_;
  System& system_;
  const Options& options_;
  std::unique_ptr<guard> guard_;
  std::optional<privilegeScope> privileges_;
  Report report_;
};

bool walk::start(std::string_view path) {
  auto g = guard::newGuard(platform_, options_);
  if (!g) {
    report_.Errs.push_back(std::move(g).error());
    return false;
  }
  guard_ = std::move(*g);
  if (!platform_.supported(path)) {
    report_.NoRules.emplace_back(path);
    return false;
  }
  if (options_.Fix) privileges_.emplace(system_);
  return true;
}

// Tries the rights of the ladder in order until one is granted. A missing
// entry ends the ladder at once.
Result<Opened> walk::open(const std::function<Result<Opened>(std::uint32_t)>& attempt, bool folder,
                          bool leftover) const {
  constexpr std::uint32_t kRead = kReadControl | kReadAttributes;
  std::vector<std::uint32_t> rungs;
  if (options_.Fix) {
    if (leftover && !folder) rungs.push_back(kDelete | kWriteOwner | kWriteDAC | kRead);
    for (std::uint32_t r : {kWriteOwner | kWriteDAC | kRead, kWriteDAC | kRead, kRead}) {
      rungs.push_back(folder ? r | kListDirectory : r);
    }
  } else {
    rungs.push_back(folder ? kRead | kListDirectory : kRead);
  }
  std::optional<Error> last;
  for (std::uint32_t rights : rungs) {
    auto opened = attempt(rights);
    if (opened) return opened;
    if (notThere(opened.error())) return opened;
    last = std::move(opened).error();
  }
  return *last;
}

Result<Opened> walk::openPath(std::string_view path, bool folder, bool leftover) const {
  return open([&](std::uint32_t rights) { return system_.OpenPath(path, rights); }, folder, leftover);
}

Result<Opened> walk::openAt(Handle parent, const DirEntry& e, bool leftover) const {
  OpenKind kind = e.Folder ? OpenKind::Folder : OpenKind::NonFolder;
  return open([&](std::uint32_t rights) { return system_.OpenAt(parent, e.Name, rights | kSynchronize, kind); },
              e.Folder, leftover);
}

Report walk::dir(std::string_view path) {
  if (!start(path)) return std::move(report_);
  auto opened = openPath(path, true, false);
  if (!opened && notThere(opened.error()) && options_.Create && options_.Fix) {
    auto created = create(path);
    if (created) {
      report_.Checked = 1;
      return std::move(report_);
    }
    if (!created.error().Is(ErrAlreadyExists)) {
      fail(path, std::move(created).error());
      return std::move(report_);
    }
    opened = openPath(path, true, false);
  }
  if (!opened) {
    if (!notThere(opened.error())) fail(path, std::move(opened).error());
    return std::move(report_);
  }
  handleCloser closer(system_, opened->H);
  std::string root(path);
  auto facts = factsOf(system_, opened->H);
  if (facts && !facts->folder && !facts->link) {
    fail(root, Error("is a file, not a folder"));
    return std::move(report_);
  }
  if (entry(opened->H, opened->Granted, root, "", false, facts)) tree(opened->H, root, "");
  return std::move(report_);
}

Report walk::file(std::string_view path, std::string_view rel) {
  if (!start(path)) return std::move(report_);
  bool leftover = isLeftover(rel);
  auto opened = openPath(path, false, leftover);
  if (!opened) {
    if (!notThere(opened.error())) fail(path, std::move(opened).error());
    return std::move(report_);
  }
  handleCloser closer(system_, opened->H);
  auto facts = factsOf(system_, opened->H);
  if (facts && facts->folder && !facts->link) {
    fail(path, Error("is a folder, not a file"));
    return std::move(report_);
  }
  entry(opened->H, opened->Granted, std::string(path), std::string(rel), leftover, facts);
  return std::move(report_);
}

void walk::tree(Handle folder, const std::string& path, const std::string& rel) {
  auto entries = system_.List(folder);
  if (!entries) {
    fail(path, Wrap("list", std::move(entries).error()));
    return;
  }
  for (const DirEntry& e : *entries) {
    std::string child = joinPath(path, e.Name);
    std::string child_rel = rel.empty() ? e.Name : rel + "/" + e.Name;
    if (e.Reparse) {
      report_.Links.push_back(child);
      continue;
    }
    bool leftover = !e.Folder && isLeftover(child_rel);
    auto opened = openAt(folder, e, leftover);
    if (!opened) {
      // Gone since the listing: nothing to protect.
      if (!notThere(opened.error())) fail(child, std::move(opened).error());
      continue;
    }
    handleCloser closer(system_, opened->H);
    auto facts = factsOf(system_, opened->H);
    if (entry(opened->H, opened->Granted, child, child_rel, leftover, facts)) tree(opened->H, child, child_rel);
  }
}

// The decision for one entry; answers whether to descend.
bool walk::entry(Handle h, std::uint32_t granted, const std::string& path, const std::string& rel, bool leftover,
                 const Result<entryFacts>& facts) {
  if (!facts) {
    fail(path, facts.error());
    return false;
  }
  if (facts->link) {
    report_.Links.push_back(path);
    return false;
  }
  report_.Checked++;
  bool program = !facts->folder && isProgram(rel);

  bool take = false;
  if (!guard_->ownerTrusted(facts->owner)) {
    account owner = guard_->lookup(facts->owner);
    take = guard_->elevated() || !owner.admin;
    if (!owner.admin) {
      report_.Foreign.push_back({.Path = path, .Who = owner.name});
      if (!facts->folder && leftover) {
        if (!options_.Fix) return false;
        if ((granted & kDelete) == 0) {
          fail(path, Error("the leftover of a foreign owner could not be opened for removal"));
        } else if (auto marked = system_.MarkDelete(h); !marked) {
          fail(path, Wrap("remove the leftover of a foreign owner", std::move(marked).error()));
        } else {
          report_.Removed.push_back(path);
        }
        return false;
      }
    }
  }

  auto security = system_.Security(h);
  if (!security || !security->DACL) {
    Error cause = security ? Error("the security descriptor holds no access list") : std::move(security).error();
    fail(path, Wrap("access rules", std::move(cause)));
    return false;
  }
  auto who = guard_->openTo(*security->DACL, program);
  if (who) report_.Open.push_back({.Path = path, .Who = *who});

  if (!options_.Fix) return facts->folder;
  if (take) {
    if (auto taken = system_.SetOwner(h, guard_->admins()); taken) {
      report_.Taken++;
    } else {
      fail(path, Wrap("take the owner", std::move(taken).error()));
    }
  }
  if (who) {
    if (auto closed = setRules(h, facts->folder, program); closed) {
      report_.Closed++;
    } else {
      fail(path, Wrap("set the access rules", std::move(closed).error()));
      return false;
    }
  }
  return facts->folder;
}

Result<void> walk::setRules(Handle h, bool folder, bool program) {
  QV_ASSIGN_OR_RETURN(Descriptor rules, platform_.daclOf(guard_->sddl(folder, program)));
  return system_.SetRules(h, *rules.DACL, Protection::Protected);
}

// Creates the root with this call's folder rules; its missing parents get the
// system's default rules.
Result<void> walk::create(std::string_view path) {
  std::string parent = parentPath(path);
  if (!parent.empty() && parent != path) QV_RETURN_IF_ERROR(makeParents(parent));
  QV_ASSIGN_OR_RETURN(Descriptor rules, platform_.daclOf(guard_->sddl(true, false)));
  return system_.CreateFolder(path, &rules);
}

Result<void> walk::makeParents(std::string_view path) {
  auto made = system_.CreateFolder(path, nullptr);
  if (made || made.error().Is(ErrAlreadyExists)) return Ok();
  if (!notThere(made.error())) return made;
  std::string parent = parentPath(path);
  if (parent.empty() || parent == path) return made;
  QV_RETURN_IF_ERROR(makeParents(parent));
  made = system_.CreateFolder(path, nullptr);
  if (made || made.error().Is(ErrAlreadyExists)) return Ok();
  return made;
}

}  // namespace

Result<entryFacts> factsOf(System& system, Handle h) {
  QV_ASSIGN_OR_RETURN(FileFacts facts, system.Facts(h));
  auto owner = system.Owner(h);
  if (!owner) return Wrap("owner", std::move(owner).error());
  return entryFacts{
      .folder = facts.Folder,
      .link = facts.Reparse || (!facts.Folder && facts.HardLinks > 1),
      .owner = std::move(*owner),
  };
}

Result<std::unique_ptr<guard>> guard::newGuard(WindowsPlatform& platform, const Options& options) {
  const auto& accounts = platform.accounts();
  if (!accounts) return accounts.error();
  std::unique_ptr<guard> g(new guard(platform, options));
  g->elevated_ = platform.Elevated();
  g->admins_ = accounts->admins;
  g->installer_ = accounts->installer;
  std::vector<std::string> extra;
  for (const std::string& text : options.Accounts) {
    if (text.empty()) continue;
    auto sid = platform.system().CanonicalSID(text);
    if (!sid) return Error::Wrap("account " + base::Quote(text), std::move(sid).error());
    appendOnce(extra, *sid);
  }
  for (const std::string* sid : {&accounts->system, &accounts->admins}) {
    appendOnce(g->full_, *sid);
    appendOnce(g->trust_, *sid);
  }
  for (const std::string& sid : extra) {
    appendOnce(g->full_, sid);
    appendOnce(g->trust_, sid);
  }
  auto member = platform.system().AdminMember();
  if (options.KeepSelf || !member || !*member) appendOnce(g->full_, accounts->user);
  appendOnce(g->trust_, accounts->user);
  return g;
}

bool guard::trusted(std::string_view sid) const {
  return std::find(trust_.begin(), trust_.end(), sid) != trust_.end();
}

bool guard::ownerTrusted(std::string_view sid) const { return trusted(sid) || sid == installer_; }

const std::optional<std::string>& guard::adminsGroupName() {
  if (!admins_group_) {
    auto found = platform_.system().LookupSID(admins_);
    admins_group_ = found ? std::optional<std::string>(found->Name) : std::nullopt;
  }
  return *admins_group_;
}

account guard::lookup(const std::string& sid) {
  if (auto it = known_.find(sid); it != known_.end()) return it->second;
  const std::optional<std::string>& group = adminsGroupName();
  auto slot = std::make_shared<lookupSlot>();
  account result{.name = sid, .admin = false};
  try {
    // A directory server that does not answer must not hang the walk: the
    // lookup runs on its own and the walk waits for it only so long.
    std::thread([system = platform_.shared(), slot, sid, group] {
      account found = resolveAccount(*system, sid, group);
      {
        base::MutexLock lock(slot->mu);
        slot->answer = std::move(found);
      }
      slot->wake.Notify();
    }).detach();
    const base::Clock& clock = platform_.clock();
    base::WaitUntil(base::Context::Background(), clock, clock.Now() + kLookupLimit, &slot->wake);
    base::MutexLock lock(slot->mu);
    if (slot->answer) result = *slot->answer;
  } catch (const std::system_error&) {
    // No thread to be had: the SID text stands in for the name.
  }
  known_.emplace(sid, result);
  return result;
}

std::optional<std::string> guard::openTo(const ACL& acl, bool program) {
  if (acl.Null) return "everyone (no access rules)";
  for (const ACE& ace : acl.Entries) {
    if (ace.Unreadable) return "an unreadable entry";
    if (ace.Type == kDenyRule) continue;
    if (ace.Type != kAllowRule) return "an entry of type " + std::to_string(ace.Type);
    if (trusted(ace.SID)) continue;
    if (program && (ace.Mask & kChangeRights) == 0) continue;
    return lookup(ace.SID).name;
  }
  return std::nullopt;
}

std::string guard::sddl(bool folder, bool program) const {
  std::string out = "D:PAI";
  for (const std::string& sid : full_) out += std::string("(A;") + (folder ? "OICI" : "") + ";FA;;;" + sid + ")";
  if (program) out += "(A;;0x1200a9;;;BU)";
  return out;
}

WindowsPlatform::WindowsPlatform(std::shared_ptr<System> system, const base::Clock& clock)
    : system_(std::move(system)), clock_(clock) {}

const Result<processAccounts>& WindowsPlatform::accounts() {
  std::call_once(accounts_once_, [this] {
    auto installer = system_->CanonicalSID(kTrustedInstallerSID);
    if (!installer) {
      accounts_ = Wrap("find the accounts of the process", std::move(installer).error());
      return;
    }
    auto user = system_->TokenUser();
    if (!user) {
      accounts_ = Wrap("find the accounts of the process", std::move(user).error());
      return;
    }
    accounts_ = processAccounts{
        .system = std::string(kSystemSID),
        .admins = std::string(kAdminsSID),
        .installer = std::move(*installer),
        .user = std::move(*user),
    };
  });
  return *accounts_;
}

bool WindowsPlatform::supported(std::string_view path) {
  auto volume = system_->Volume(path);
  return volume && !volume->Remote && volume->PersistentACLs;
}

Result<Descriptor> WindowsPlatform::daclOf(std::string_view sddl) {
  QV_ASSIGN_OR_RETURN(Descriptor parsed, system_->ParseSDDL(sddl));
  if (!parsed.DACL) return Error("rules text " + base::Quote(sddl) + " holds no access list");
  return parsed;
}

bool WindowsPlatform::Elevated() {
  if (auto elevated = system_->TokenElevated(); elevated && *elevated) return true;
  if (!accounts()) return false;
  auto member = system_->AdminMember();
  return member && *member;
}

Report WindowsPlatform::Dir(std::string_view path, const Options& options) { return walk(*this, options).dir(path); }

Report WindowsPlatform::File(std::string_view path, std::string_view rel, const Options& options) {
  return walk(*this, options).file(path, rel);
}

std::unique_ptr<Platform> NewWindowsPlatform(std::shared_ptr<System> system, const base::Clock& clock) {
  return std::make_unique<WindowsPlatform>(std::move(system), clock);
}

}  // namespace quorvane::winacl
