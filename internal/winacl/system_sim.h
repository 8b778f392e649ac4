#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "winacl/system.h"

namespace quorvane::winacl {

// Operations a test can make fail for one path.
enum class SimOp {
  Open,
  List,
  Facts,
  Owner,
  Security,
  SetOwner,
  SetRules,
  MarkDelete,
  CreateFolder,
  CreateFile,
  Lstat,
  NamedSecurity,
  SetNamedRules,
};

// An account the simulated system knows.
struct SimAccount {
  std::string SID;
  std::string Name;
  std::string Domain;
  bool User = true;
  // Local groups on this computer (indirect ones included).
  std::vector<std::string> Groups;
  // The lookup fails.
  bool Fail = false;
  // The lookup blocks until ReleaseLookups.
  bool Hang = false;
};

// An in-memory model of Windows volumes, folders, files, owners, access
// rules, links and accounts, with failure injection. Paths are Windows paths
// ("C:\Program Files\Quorvane"), matched ignoring case. Rules that are not
// protected inherit the inheritable rules of the parent folder. Thread-safe.
class SimSystem final : public System {
 public:
  // Knows SYSTEM, the Administrators, the Users and the TrustedInstaller; the
  // token user is the local system account, elevated.
  SimSystem();

  // Set-up. Volume roots are drive names such as "C:".
  void AddVolume(std::string_view root, VolumeFacts facts);
  void FailVolume(std::string_view root, Error err);
  // Adds or replaces an entry; its parent must exist.
  void AddFolder(std::string_view path, std::string_view owner, std::vector<ACE> rules = {},
                 Protection protection = Protection::Unprotected);
  void AddFile(std::string_view path, std::string_view owner, std::vector<ACE> rules = {},
               Protection protection = Protection::Unprotected);
  void AddSymlink(std::string_view path, std::string_view target);
  void AddJunction(std::string_view path, std::string_view target);
  // A second name for the file at existing.
  void AddHardLink(std::string_view path, std::string_view existing);
  // The entry's list lets everyone in, or its descriptor holds no list.
  void SetNullRules(std::string_view path);
  void SetNoRules(std::string_view path);
  // A rule that cannot be read is appended to the entry's own rules.
  void AddUnreadableRule(std::string_view path);
  // Opening the entry with any of these rights is refused.
  void DenyRights(std::string_view path, std::uint32_t rights);
  // times < 0: every time.
  void Fail(std::string_view path, SimOp op, Error err, int times = -1);

  void AddAccount(SimAccount account);
  void SetTokenUser(Result<std::string> user);
  void SetElevated(Result<bool> elevated);
  void SetAdminMember(Result<bool> member);
  void FailPrivilegeToken(Error err);
  void SetService(std::string_view name, std::string_view logon);
  // Lets hanging lookups answer.
  void ReleaseLookups();

  // Inspection.
  bool Exists(std::string_view path) const;
  std::string OwnerOf(std::string_view path) const;
  // The entry's effective rules in the rules notation with SIDs written out:
  // "D:PAI(A;OICI;FA;;;S-1-5-18)", inherited rules flagged "ID".
  std::string RulesOf(std::string_view path) const;
  int OpenHandles() const;
  // Privileges enabled right now.
  std::set<std::string> EnabledPrivileges() const;
  // Changes of owners, rules or deletions made while the repair privileges
  // were not enabled.
  int WritesWithoutPrivileges() const;
  int LookupsOf(std::string_view sid) const;

  // System.
  Result<std::string> CanonicalSID(std::string_view text) override;
  Result<std::string> TokenUser() override;
  Result<bool> TokenElevated() override;
  Result<bool> AdminMember() override;
  Result<AccountName> LookupSID(std::string_view sid) override;
  Result<std::vector<std::string>> LocalGroups(std::string_view user) override;
  Result<std::string> LookupName(std::string_view account) override;
  Result<Handle> OpenPrivilegeToken() override;
  Result<std::optional<bool>> AdjustPrivilege(Handle token, std::string_view name, bool enable) override;
  Result<VolumeFacts> Volume(std::string_view path) override;
  Result<Opened> OpenPath(std::string_view path, std::uint32_t rights) override;
  Result<Opened> OpenAt(Handle folder, std::string_view name, std::uint32_t rights, OpenKind kind) override;
  Result<std::vector<DirEntry>> List(Handle folder) override;
  Result<FileFacts> Facts(Handle h) override;
  Result<std::string> Owner(Handle h) override;
  Result<Descriptor> Security(Handle h) override;
  Result<void> SetOwner(Handle h, std::string_view sid) override;
  Result<void> SetRules(Handle h, const ACL& acl, Protection protection) override;
  Result<void> MarkDelete(Handle h) override;
  void Close(Handle h) override;
  Result<void> CreateFolder(std::string_view path, const Descriptor* rules) override;
  Result<void> CreateFileExclusive(std::string_view path) override;
  Result<PathKind> Lstat(std::string_view path) override;
  Result<Descriptor> NamedSecurity(std::string_view path) override;
  Result<void> SetNamedRules(std::string_view path, const ACL& acl, Protection protection) override;
  Result<Descriptor> ParseSDDL(std::string_view sddl) override;
  Result<std::string> ServiceLogon(std::string_view service) override;

 private:
  enum class Kind { File, Folder, Symlink, Junction };
  struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct Node {
    Kind kind = Kind::File;
    std::string owner;
    std::vector<ACE> rules;  // the entry's own rules
    bool protect = false;
    bool null_rules = false;
    bool no_rules = false;
    std::uint32_t denied = 0;
    std::string target;
    int links = 1;
    Node* parent = nullptr;
    std::map<std::string, std::shared_ptr<Node>, CaseLess> children;
  };
  struct OpenEntry {
    std::shared_ptr<Node> node;
    std::string path;
    std::uint32_t granted = 0;
    bool delete_on_close = false;
  };
  struct Volumes {
    VolumeFacts facts;
    std::optional<Error> fail;
  };

  void AddEntry(std::string_view path, Kind kind, std::string_view owner, std::vector<ACE> rules,
                Protection protection, std::string_view target);
  static std::vector<std::string> SplitPath(std::string_view path);
  std::shared_ptr<Node> FindLocked(std::string_view path) const;
  std::shared_ptr<Node> ParentLocked(std::string_view path, std::string* name) const;
  void AddLocked(std::string_view path, std::shared_ptr<Node> node);
  std::optional<Error> FailureLocked(std::string_view path, SimOp op);
  ACL EffectiveLocked(const Node& node) const;
  Result<OpenEntry*> HandleLocked(Handle h, std::uint32_t need, SimOp op);
  Result<Opened> OpenNodeLocked(const std::shared_ptr<Node>& node, std::string path, std::uint32_t rights);
  void StoreRulesLocked(Node& node, const ACL& acl, Protection protection);
  void NoteWriteLocked();
  const SimAccount* AccountByNameLocked(std::string_view name) const;
  static bool IsFolder(Kind k) { return k == Kind::Folder || k == Kind::Junction; }

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool lookups_released_ = false;
  std::map<std::string, Volumes, CaseLess> volumes_;
  std::map<std::string, std::shared_ptr<Node>, CaseLess> roots_;
  struct Failure {
    Error err;
    int times;
  };
  std::map<std::pair<std::string, SimOp>, Failure> failures_;
  std::map<std::string, SimAccount> accounts_;
  std::map<std::string, int> lookups_;
  Result<std::string> token_user_;
  Result<bool> elevated_;
  Result<bool> admin_member_;
  std::optional<Error> privilege_token_fail_;
  std::map<std::string, bool> privileges_;
  int writes_without_privileges_ = 0;
  std::map<std::string, std::string, CaseLess> services_;
  std::map<Handle, OpenEntry> handles_;
  std::set<Handle> tokens_;
  Handle next_handle_ = 1;
};

}  // namespace quorvane::winacl
