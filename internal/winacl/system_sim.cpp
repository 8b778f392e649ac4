#include "winacl/system_sim.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/strings.h"

namespace quorvane::winacl {
namespace {

Error fileNotFound() { return Error("The system cannot find the file specified.").Tag(ErrNotThere); }
Error pathNotFound() { return Error("The system cannot find the path specified.").Tag(ErrNotThere); }
Error accessDenied() { return Error("Access is denied."); }
Error invalidParameter() { return Error("The parameter is incorrect."); }
Error noMapping() { return Error("No mapping between account names and security IDs was done."); }

std::optional<std::string> canonicalSIDText(std::string_view text) {
  static const std::map<std::string, std::string> kAliases = {
      {"SY", std::string(kSystemSID)}, {"BA", std::string(kAdminsSID)},
      {"BU", std::string(kUsersSID)},  {"WD", "S-1-1-0"},
  };
  if (auto it = kAliases.find(std::string(text)); it != kAliases.end()) return it->second;
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") return std::nullopt;
  auto parts = base::Split(text.substr(4), "-");
  for (auto part : parts) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return "S" + std::string(text.substr(1));
}

std::optional<std::uint32_t> parseRights(std::string_view text) {
  static const std::map<std::string, std::uint32_t> kNames = {
      {"FA", kFileAllAccess}, {"GA", 0x10000000}, {"FR", 0x00120089}, {"FX", 0x001200a0}, {"FW", 0x00120116},
  };
  if (auto it = kNames.find(std::string(text)); it != kNames.end()) return it->second;
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 10) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text.substr(2)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

std::string renderACE(const ACE& ace) {
  if (ace.Unreadable) return "(?)";
  std::string type = ace.Type == kAllowRule ? "A" : ace.Type == kDenyRule ? "D" : std::to_string(ace.Type);
  std::string flags = std::string(ace.Inherit ? "OICI" : "") + (ace.Inherited ? "ID" : "");
  std::string mask = ace.Mask == kFileAllAccess ? "FA" : fmt::format("0x{:x}", ace.Mask);
  return "(" + type + ";" + flags + ";" + mask + ";;;" + ace.SID + ")";
}

}  // namespace

bool SimSystem::CaseLess::operator()(const std::string& a, const std::string& b) const {
  return base::ToLowerASCII(a) < base::ToLowerASCII(b);
}

SimSystem::SimSystem() : token_user_(std::string(kSystemSID)), elevated_(true), admin_member_(true) {
  AddAccount({.SID = std::string(kSystemSID), .Name = "SYSTEM", .Domain = "NT AUTHORITY", .User = false});
  AddAccount({.SID = std::string(kAdminsSID), .Name = "Administrators", .Domain = "BUILTIN", .User = false});
  AddAccount({.SID = std::string(kUsersSID), .Name = "Users", .Domain = "BUILTIN", .User = false});
  AddAccount({.SID = std::string(kTrustedInstallerSID), .Name = "TrustedInstaller", .Domain = "NT SERVICE",
              .User = false});
}

std::vector<std::string> SimSystem::SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) out.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

std::shared_ptr<SimSystem::Node> SimSystem::FindLocked(std::string_view path) const {
  auto parts = SplitPath(path);
  if (parts.empty()) return nullptr;
  auto it = roots_.find(parts[0]);
  if (it == roots_.end()) return nullptr;
  std::shared_ptr<Node> node = it->second;
  for (std::size_t i = 1; i < parts.size(); i++) {
    // Links in the middle of a path are followed, as the system does.
    if ((node->kind == Kind::Junction || node->kind == Kind::Symlink) && !node->target.empty()) {
      node = FindLocked(node->target);
      if (!node) return nullptr;
    }
    if (!IsFolder(node->kind)) return nullptr;
    auto child = node->children.find(parts[i]);
    if (child == node->children.end()) return nullptr;
    node = child->second;
  }
  return node;
}

std::shared_ptr<SimSystem::Node> SimSystem::ParentLocked(std::string_view path, std::string* name) const {
  auto parts = SplitPath(path);
  if (parts.size() < 2) return nullptr;
  *name = parts.back();
  std::string parent = parts[0];
  for (std::size_t i = 1; i + 1 < parts.size(); i++) parent += "\\" + parts[i];
  auto node = FindLocked(parent);
  if (!node || node->kind != Kind::Folder) return nullptr;
  return node;
}

void SimSystem::AddLocked(std::string_view path, std::shared_ptr<Node> node) {
  auto parts = SplitPath(path);
  QV_CHECK(!parts.empty(), "tests add entries by full path");
  if (parts.size() == 1) {
    if (auto it = roots_.find(parts[0]); it != roots_.end()) node->children = std::move(it->second->children);
    for (auto& [name, child] : node->children) child->parent = node.get();
    roots_[parts[0]] = std::move(node);
    return;
  }
  std::string name;
  auto parent = ParentLocked(path, &name);
  QV_CHECK(parent != nullptr, "tests add parents before their entries");
  if (auto it = parent->children.find(name); it != parent->children.end()) {
    node->children = std::move(it->second->children);
    for (auto& [child_name, child] : node->children) child->parent = node.get();
    parent->children.erase(it);
  }
  node->parent = parent.get();
  parent->children.emplace(name, std::move(node));
}

void SimSystem::AddVolume(std::string_view root, VolumeFacts facts) {
  std::lock_guard lock(mu_);
  auto parts = SplitPath(root);
  QV_CHECK(parts.size() == 1, "a volume root is a drive name");
  volumes_[parts[0]] = Volumes{.facts = facts};
  if (roots_.find(parts[0]) == roots_.end()) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::Folder;
    node->owner = std::string(kSystemSID);
    roots_[parts[0]] = node;
  }
}

void SimSystem::FailVolume(std::string_view root, Error err) {
  std::lock_guard lock(mu_);
  auto parts = SplitPath(root);
  volumes_[parts.at(0)].fail = std::move(err);
}

void SimSystem::AddFolder(std::string_view path, std::string_view owner, std::vector<ACE> rules,
                          Protection protection) {
  AddEntry(path, Kind::Folder, owner, std::move(rules), protection, "");
}

void SimSystem::AddFile(std::string_view path, std::string_view owner, std::vector<ACE> rules,
                        Protection protection) {
  AddEntry(path, Kind::File, owner, std::move(rules), protection, "");
}

void SimSystem::AddEntry(std::string_view path, Kind kind, std::string_view owner, std::vector<ACE> rules,
                         Protection protection, std::string_view target) {
  std::lock_guard lock(mu_);
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->owner = std::string(owner);
  node->rules = std::move(rules);
  node->protect = protection == Protection::Protected;
  node->target = std::string(target);
  AddLocked(path, std::move(node));
}

void SimSystem::AddSymlink(std::string_view path, std::string_view target) {
  AddEntry(path, Kind::Symlink, kSystemSID, {}, Protection::Unprotected, target);
}

void SimSystem::AddJunction(std::string_view path, std::string_view target) {
  AddEntry(path, Kind::Junction, kSystemSID, {}, Protection::Unprotected, target);
}

void SimSystem::AddHardLink(std::string_view path, std::string_view existing) {
  std::lock_guard lock(mu_);
  auto node = FindLocked(existing);
  QV_CHECK(node && node->kind == Kind::File, "hard links are made to existing files");
  std::string name;
  auto parent = ParentLocked(path, &name);
  QV_CHECK(parent != nullptr, "tests add parents before their entries");
  node->links++;
  parent->children[name] = node;
}

void SimSystem::SetNullRules(std::string_view path) {
  std::lock_guard lock(mu_);
  auto node = FindLocked(path);
  QV_CHECK(node != nullptr, "tests change existing entries");
  node->null_rules = true;
}

void SimSystem::SetNoRules(std::string_view path) {
  std::lock_guard lock(mu_);
  auto node = FindLocked(path);
  QV_CHECK(node != nullptr, "tests change existing entries");
  node->no_rules = true;
}

void SimSystem::AddUnreadableRule(std::string_view path) {
  std::lock_guard lock(mu_);
  auto node = FindLocked(path);
  QV_CHECK(node != nullptr, "tests change existing entries");
  node->rules.push_back(ACE{.Unreadable = true});
}

void SimSystem::DenyRights(std::string_view path, std::uint32_t rights) {
  std::lock_guard lock(mu_);
  auto node = FindLocked(path);
  QV_CHECK(node != nullptr, "tests change existing entries");
  node->denied |= rights;
}

void SimSystem::Fail(std::string_view path, SimOp op, Error err, int times) {
  std::lock_guard lock(mu_);
  auto parts = SplitPath(path);
  failures_.insert_or_assign({base::ToLowerASCII(base::Join(parts, "\\")), op},
                             Failure{.err = std::move(err), .times = times});
}

void SimSystem::AddAccount(SimAccount account) {
  std::lock_guard lock(mu_);
  std::string sid = account.SID;
  accounts_[sid] = std::move(account);
}

void SimSystem::SetTokenUser(Result<std::string> user) {
  std::lock_guard lock(mu_);
  token_user_ = std::move(user);
}

void SimSystem::SetElevated(Result<bool> elevated) {
  std::lock_guard lock(mu_);
  elevated_ = std::move(elevated);
}

void SimSystem::SetAdminMember(Result<bool> member) {
  std::lock_guard lock(mu_);
  admin_member_ = std::move(member);
}

void SimSystem::FailPrivilegeToken(Error err) {
  std::lock_guard lock(mu_);
  privilege_token_fail_ = std::move(err);
}

void SimSystem::SetService(std::string_view name, std::string_view logon) {
  std::lock_guard lock(mu_);
  services_[std::string(name)] = std::string(logon);
}

void SimSystem::ReleaseLookups() {
  {
    std::lock_guard lock(mu_);
    lookups_released_ = true;
  }
  released_.notify_all();
}

bool SimSystem::Exists(std::string_view path) const {
  std::lock_guard lock(mu_);
  return FindLocked(path) != nullptr;
}

std::string SimSystem::OwnerOf(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto node = FindLocked(path);
  return node ? node->owner : "";
}

std::string SimSystem::RulesOf(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto node = FindLocked(path);
  if (!node || node->no_rules) return "";
  ACL acl = EffectiveLocked(*node);
  if (acl.Null) return "D:NO_ACCESS_CONTROL";
  std::string out = node->protect ? "D:PAI" : "D:AI";
  for (const ACE& ace : acl.Entries) out += renderACE(ace);
  return out;
}

int SimSystem::OpenHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(handles_.size() + tokens_.size());
}

std::set<std::string> SimSystem::EnabledPrivileges() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [name, on] : privileges_) {
    if (on) out.insert(name);
  }
  return out;
}

int SimSystem::WritesWithoutPrivileges() const {
  std::lock_guard lock(mu_);
  return writes_without_privileges_;
}

int SimSystem::LookupsOf(std::string_view sid) const {
  std::lock_guard lock(mu_);
  auto it = lookups_.find(std::string(sid));
  return it == lookups_.end() ? 0 : it->second;
}

std::optional<Error> SimSystem::FailureLocked(std::string_view path, SimOp op) {
  auto it = failures_.find({base::ToLowerASCII(base::Join(SplitPath(path), "\\")), op});
  if (it == failures_.end() || it->second.times == 0) return std::nullopt;
  if (it->second.times > 0) it->second.times--;
  return it->second.err;
}

ACL SimSystem::EffectiveLocked(const Node& node) const {
  if (node.null_rules) return ACL{.Null = true};
  ACL acl;
  acl.Entries = node.rules;
  if (node.protect || node.parent == nullptr) return acl;
  ACL above = EffectiveLocked(*node.parent);
  if (above.Null) return acl;
  for (const ACE& ace : above.Entries) {
    if (ace.Unreadable || !ace.Inherit) continue;
    acl.Entries.push_back(
        ACE{.Type = ace.Type, .Mask = ace.Mask, .SID = ace.SID, .Inherit = IsFolder(node.kind), .Inherited = true});
  }
  return acl;
}

void SimSystem::StoreRulesLocked(Node& node, const ACL& acl, Protection protection) {
  node.null_rules = acl.Null;
  node.no_rules = false;
  node.protect = protection == Protection::Protected;
  node.rules.clear();
  for (ACE ace : acl.Entries) {
    // Inherited rules of an unprotected list come from the parent again.
    if (ace.Inherited && !node.protect) continue;
    ace.Inherited = false;
    node.rules.push_back(ace);
  }
}

void SimSystem::NoteWriteLocked() {
  auto on = [&](const char* name) {
    auto it = privileges_.find(name);
    return it != privileges_.end() && it->second;
  };
  if (!on("SeTakeOwnershipPrivilege") || !on("SeRestorePrivilege") || !on("SeBackupPrivilege")) {
    writes_without_privileges_++;
  }
}

Result<SimSystem::OpenEntry*> SimSystem::HandleLocked(Handle h, std::uint32_t need, SimOp op) {
  auto it = handles_.find(h);
  if (it == handles_.end()) return Error("The handle is invalid.");
  if (auto err = FailureLocked(it->second.path, op)) return *err;
  if ((it->second.granted & need) != need) return accessDenied();
  return &it->second;
}

Result<Opened> SimSystem::OpenNodeLocked(const std::shared_ptr<Node>& node, std::string path, std::uint32_t rights) {
  if ((rights & node->denied) != 0) return accessDenied();
  Handle h = next_handle_++;
  handles_[h] = OpenEntry{.node = node, .path = std::move(path), .granted = rights};
  return Opened{.H = h, .Granted = rights};
}

const SimAccount* SimSystem::AccountByNameLocked(std::string_view name) const {
  for (const auto& [sid, account] : accounts_) {
    std::string qualified = account.Domain.empty() ? account.Name : account.Domain + "\\" + account.Name;
    if (base::EqualFoldASCII(name, qualified) || base::EqualFoldASCII(name, account.Name)) return &account;
  }
  return nullptr;
}

Result<std::string> SimSystem::CanonicalSID(std::string_view text) {
  auto sid = canonicalSIDText(text);
  if (!sid) return Error("The security ID structure is invalid.");
  return *sid;
}

Result<std::string> SimSystem::TokenUser() {
  std::lock_guard lock(mu_);
  return token_user_;
}

Result<bool> SimSystem::TokenElevated() {
  std::lock_guard lock(mu_);
  return elevated_;
}

Result<bool> SimSystem::AdminMember() {
  std::lock_guard lock(mu_);
  return admin_member_;
}

Result<AccountName> SimSystem::LookupSID(std::string_view sid) {
  std::unique_lock lock(mu_);
  lookups_[std::string(sid)]++;
  auto it = accounts_.find(std::string(sid));
  if (it == accounts_.end() || it->second.Fail) return noMapping();
  if (it->second.Hang) released_.wait(lock, [&] { return lookups_released_; });
  const SimAccount& a = it->second;
  return AccountName{.Name = a.Name, .Domain = a.Domain, .User = a.User};
}

Result<std::vector<std::string>> SimSystem::LocalGroups(std::string_view user) {
  std::lock_guard lock(mu_);
  const SimAccount* account = AccountByNameLocked(user);
  if (account == nullptr) return Error("The user name could not be found.");
  return account->Groups;
}

Result<std::string> SimSystem::LookupName(std::string_view name) {
  std::lock_guard lock(mu_);
  const SimAccount* account = AccountByNameLocked(name);
  if (account == nullptr) return noMapping();
  return account->SID;
}

Result<Handle> SimSystem::OpenPrivilegeToken() {
  std::lock_guard lock(mu_);
  if (privilege_token_fail_) return *privilege_token_fail_;
  Handle h = next_handle_++;
  tokens_.insert(h);
  return h;
}

Result<std::optional<bool>> SimSystem::AdjustPrivilege(Handle token, std::string_view name, bool enable) {
  std::lock_guard lock(mu_);
  if (tokens_.count(token) == 0) return Error("The handle is invalid.");
  bool& state = privileges_[std::string(name)];
  if (state == enable) return std::optional<bool>{};
  bool previous = state;
  state = enable;
  return std::optional<bool>{previous};
}

Result<VolumeFacts> SimSystem::Volume(std::string_view path) {
  std::lock_guard lock(mu_);
  auto parts = SplitPath(path);
  if (parts.empty()) return pathNotFound();
  auto it = volumes_.find(parts[0]);
  if (it == volumes_.end()) return pathNotFound();
  if (it->second.fail) return *it->second.fail;
  return it->second.facts;
}

Result<Opened> SimSystem::OpenPath(std::string_view path, std::uint32_t rights) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(path, SimOp::Open)) return *err;
  auto node = FindLocked(path);
  if (!node) {
    std::string name;
    return ParentLocked(path, &name) ? fileNotFound() : pathNotFound();
  }
  return OpenNodeLocked(node, std::string(path), rights);
}

Result<Opened> SimSystem::OpenAt(Handle folder, std::string_view name, std::uint32_t rights, OpenKind kind) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(folder);
  if (it == handles_.end()) return Error("The handle is invalid.");
  const OpenEntry& parent = it->second;
  if (!IsFolder(parent.node->kind)) return Error("The directory name is invalid.");
  std::string path = parent.path;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += name;
  if (auto err = FailureLocked(path, SimOp::Open)) return *err;
  auto child = parent.node->children.find(std::string(name));
  if (child == parent.node->children.end()) return fileNotFound();
  bool folder_kind = IsFolder(child->second->kind);
  if (kind == OpenKind::Folder && !folder_kind) return Error("The directory name is invalid.");
  if (kind == OpenKind::NonFolder && folder_kind) return Error("The file is a directory.");
  return OpenNodeLocked(child->second, std::move(path), rights);
}

Result<std::vector<DirEntry>> SimSystem::List(Handle folder) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(folder, kListDirectory, SimOp::List));
  if (!IsFolder(entry->node->kind)) return Error("The directory name is invalid.");
  std::vector<DirEntry> out;
  for (const auto& [name, child] : entry->node->children) {
    out.push_back({.Name = name,
                   .Folder = IsFolder(child->kind),
                   .Reparse = child->kind == Kind::Symlink || child->kind == Kind::Junction});
  }
  return out;
}

Result<FileFacts> SimSystem::Facts(Handle h) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(h, kReadAttributes, SimOp::Facts));
  const Node& node = *entry->node;
  return FileFacts{.Folder = IsFolder(node.kind),
                   .Reparse = node.kind == Kind::Symlink || node.kind == Kind::Junction,
                   .HardLinks = node.links};
}

Result<std::string> SimSystem::Owner(Handle h) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(h, kReadControl, SimOp::Owner));
  return entry->node->owner;
}

Result<Descriptor> SimSystem::Security(Handle h) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(h, kReadControl, SimOp::Security));
  const Node& node = *entry->node;
  Descriptor d{.Protected = node.protect};
  if (!node.no_rules) d.DACL = EffectiveLocked(node);
  return d;
}

Result<void> SimSystem::SetOwner(Handle h, std::string_view sid) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(h, kWriteOwner, SimOp::SetOwner));
  NoteWriteLocked();
  entry->node->owner = std::string(sid);
  return Ok();
}

Result<void> SimSystem::SetRules(Handle h, const ACL& acl, Protection protection) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(h, kWriteDAC, SimOp::SetRules));
  NoteWriteLocked();
  StoreRulesLocked(*entry->node, acl, protection);
  return Ok();
}

Result<void> SimSystem::MarkDelete(Handle h) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(OpenEntry * entry, HandleLocked(h, kDelete, SimOp::MarkDelete));
  NoteWriteLocked();
  entry->delete_on_close = true;
  return Ok();
}

void SimSystem::Close(Handle h) {
  std::lock_guard lock(mu_);
  if (tokens_.erase(h) > 0) return;
  auto it = handles_.find(h);
  if (it == handles_.end()) return;
  OpenEntry entry = std::move(it->second);
  handles_.erase(it);
  if (!entry.delete_on_close) return;
  std::string name;
  if (auto parent = ParentLocked(entry.path, &name)) {
    parent->children.erase(name);
    entry.node->links--;
  }
}

Result<void> SimSystem::CreateFolder(std::string_view path, const Descriptor* rules) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(path, SimOp::CreateFolder)) return *err;
  if (FindLocked(path)) return Error("Cannot create a file when that file already exists.").Tag(ErrAlreadyExists);
  std::string name;
  auto parent = ParentLocked(path, &name);
  if (!parent) return pathNotFound();
  auto node = std::make_shared<Node>();
  node->kind = Kind::Folder;
  node->owner = token_user_ ? *token_user_ : std::string(kSystemSID);
  node->parent = parent.get();
  if (rules && rules->DACL) {
    StoreRulesLocked(*node, *rules->DACL,
                     rules->Protected.value_or(false) ? Protection::Protected : Protection::Unprotected);
  }
  parent->children.emplace(name, std::move(node));
  return Ok();
}

Result<void> SimSystem::CreateFileExclusive(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(path, SimOp::CreateFile)) return *err;
  if (FindLocked(path)) return Error("The file exists.").Tag(ErrAlreadyExists);
  std::string name;
  auto parent = ParentLocked(path, &name);
  if (!parent) return pathNotFound();
  auto node = std::make_shared<Node>();
  node->kind = Kind::File;
  node->owner = token_user_ ? *token_user_ : std::string(kSystemSID);
  node->parent = parent.get();
  parent->children.emplace(name, std::move(node));
  return Ok();
}

Result<PathKind> SimSystem::Lstat(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(path, SimOp::Lstat)) return *err;
  auto node = FindLocked(path);
  if (!node) return fileNotFound();
  switch (node->kind) {
    case Kind::File: return PathKind::File;
    case Kind::Folder: return PathKind::Folder;
    case Kind::Symlink: return PathKind::Symlink;
    case Kind::Junction: return PathKind::Irregular;
  }
  return PathKind::Irregular;
}

Result<Descriptor> SimSystem::NamedSecurity(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(path, SimOp::NamedSecurity)) return *err;
  auto node = FindLocked(path);
  if (!node) return fileNotFound();
  Descriptor d{.Protected = node->protect};
  if (!node->no_rules) d.DACL = EffectiveLocked(*node);
  return d;
}

Result<void> SimSystem::SetNamedRules(std::string_view path, const ACL& acl, Protection protection) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(path, SimOp::SetNamedRules)) return *err;
  auto node = FindLocked(path);
  if (!node) return fileNotFound();
  StoreRulesLocked(*node, acl, protection);
  return Ok();
}

Result<Descriptor> SimSystem::ParseSDDL(std::string_view sddl) {
  Descriptor d;
  std::string_view rest = sddl;
  if (!rest.starts_with("D:")) return d;  // no access list in the text
  rest.remove_prefix(2);
  if (rest == "NO_ACCESS_CONTROL") {
    d.DACL = ACL{.Null = true};
    return d;
  }
  bool protect = false;
  while (!rest.empty() && rest.front() != '(') {
    if (rest.starts_with("P")) {
      protect = true;
      rest.remove_prefix(1);
    } else if (rest.starts_with("AI") || rest.starts_with("AR")) {
      rest.remove_prefix(2);
    } else {
      return invalidParameter();
    }
  }
  ACL acl;
  while (!rest.empty()) {
    if (rest.front() != '(') return invalidParameter();
    auto end = rest.find(')');
    if (end == std::string_view::npos) return invalidParameter();
    auto fields = base::Split(rest.substr(1, end - 1), ";");
    rest.remove_prefix(end + 1);
    if (fields.size() != 6) return invalidParameter();
    ACE ace;
    if (fields[0] == "A") ace.Type = kAllowRule;
    else if (fields[0] == "D") ace.Type = kDenyRule;
    else return invalidParameter();
    std::string_view flags = fields[1];
    while (!flags.empty()) {
      std::string_view flag = flags.substr(0, 2);
      if (flag == "OI" || flag == "CI") ace.Inherit = true;
      else if (flag == "ID") ace.Inherited = true;
      else if (flag != "IO" && flag != "NP") return invalidParameter();
      flags.remove_prefix(std::min<std::size_t>(2, flags.size()));
    }
    auto mask = parseRights(fields[2]);
    auto sid = canonicalSIDText(fields[5]);
    if (!mask || !sid) return invalidParameter();
    ace.Mask = *mask;
    ace.SID = *sid;
    acl.Entries.push_back(std::move(ace));
  }
  d.DACL = std::move(acl);
  d.Protected = protect;
  return d;
}

Result<std::string> SimSystem::ServiceLogon(std::string_view service) {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::string(service));
  if (it == services_.end()) return Error("The specified service does not exist as an installed service.");
  return it->second;
}

}  // namespace quorvane::winacl
