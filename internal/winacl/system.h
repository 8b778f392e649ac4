#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "winacl/winacl.h"

// The Windows security and file operations the access rules of this package
// stand on, with SIDs in their S-1-... text form. Errors carry the system's
// own text without the path; callers add the path.
namespace quorvane::winacl {

// The file or the path is not there (file or path not found).
inline constexpr Sentinel ErrNotThere{"the system cannot find the file specified"};
// Creation met an entry of that name.
inline constexpr Sentinel ErrAlreadyExists{"cannot create a file when that file already exists"};

// Access rights, as the system numbers them.
inline constexpr std::uint32_t kListDirectory = 0x00000001;
inline constexpr std::uint32_t kReadAttributes = 0x00000080;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDAC = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
// "FA" in the rules notation.
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
// Generic all and write, write owner and rules, delete, write attributes,
// delete child, write extended attributes, append and write data.
inline constexpr std::uint32_t kChangeRights = 0x500D0156;

// Rule types as the system numbers them.
inline constexpr int kAllowRule = 0;
inline constexpr int kDenyRule = 1;

inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdminsSID = "S-1-5-32-544";
inline constexpr std::string_view kUsersSID = "S-1-5-32-545";
inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// One access rule.
struct ACE {
  int Type = kAllowRule;
  std::uint32_t Mask = 0;
  std::string SID;
  // Passed on to files and subfolders (OICI).
  bool Inherit = false;
  // Came from the parent folder rather than being set on the entry.
  bool Inherited = false;
  // The rule could not be read.
  bool Unreadable = false;
};

// An access list. Null is the list that lets everyone in (no rules at all).
struct ACL {
  bool Null = false;
  std::vector<ACE> Entries;
};

// What a security descriptor says about access.
struct Descriptor {
  // nullopt: the descriptor holds no access list.
  std::optional<ACL> DACL;
  // nullopt: the protection flag could not be read.
  std::optional<bool> Protected;
};

enum class Protection { Protected, Unprotected };

// An open file or folder; 0 is never a valid handle.
using Handle = std::uint64_t;

struct Opened {
  Handle H = 0;
  std::uint32_t Granted = 0;
};

struct FileFacts {
  bool Folder = false;
  bool Reparse = false;
  int HardLinks = 1;
};

struct DirEntry {
  std::string Name;
  bool Folder = false;
  // A symbolic link, junction or other reparse point.
  bool Reparse = false;
};

// What a look at a path without following links shows.
enum class PathKind { File, Folder, Symlink, Irregular };

struct VolumeFacts {
  bool Remote = false;
  bool PersistentACLs = false;
};

struct AccountName {
  std::string Name;
  std::string Domain;
  bool User = false;
};

enum class OpenKind { Folder, NonFolder };

// Implementations are thread-safe: account lookups run on their own threads.
class System {
 public:
  virtual ~System() = default;

  // The canonical S-1-... text of a SID text; fails for invalid text.
  virtual Result<std::string> CanonicalSID(std::string_view text) = 0;
  // The user SID of the process token.
  virtual Result<std::string> TokenUser() = 0;
  virtual Result<bool> TokenElevated() = 0;
  // Whether the current token is an active member of the Administrators.
  virtual Result<bool> AdminMember() = 0;
  // Name, domain and kind of an account; may block for long.
  virtual Result<AccountName> LookupSID(std::string_view sid) = 0;
  // The local groups of a user on this computer, indirect ones included.
  virtual Result<std::vector<std::string>> LocalGroups(std::string_view user) = 0;
  // The SID text of an account name.
  virtual Result<std::string> LookupName(std::string_view account) = 0;

  // The process token, opened to adjust privileges.
  virtual Result<Handle> OpenPrivilegeToken() = 0;
  // Enables or disables one privilege; returns its previous state when the
  // system reports a change, nullopt when nothing changed.
  virtual Result<std::optional<bool>> AdjustPrivilege(Handle token, std::string_view name, bool enable) = 0;

  // The volume of an absolute or relative path.
  virtual Result<VolumeFacts> Volume(std::string_view path) = 0;

  // Opens a path without following reparse points (backup semantics).
  virtual Result<Opened> OpenPath(std::string_view path, std::uint32_t rights) = 0;
  // Opens a name relative to an open folder, case-insensitively, without
  // following reparse points.
  virtual Result<Opened> OpenAt(Handle folder, std::string_view name, std::uint32_t rights, OpenKind kind) = 0;
  // Lists an open folder through a duplicate of its handle.
  virtual Result<std::vector<DirEntry>> List(Handle folder) = 0;
  virtual Result<FileFacts> Facts(Handle h) = 0;
  virtual Result<std::string> Owner(Handle h) = 0;
  virtual Result<Descriptor> Security(Handle h) = 0;
  virtual Result<void> SetOwner(Handle h, std::string_view sid) = 0;
  virtual Result<void> SetRules(Handle h, const ACL& acl, Protection protection) = 0;
  // Marks an open file for deletion when its handle closes.
  virtual Result<void> MarkDelete(Handle h) = 0;
  virtual void Close(Handle h) = 0;

  // Creates one folder; rules nullptr keeps the system's default rules.
  virtual Result<void> CreateFolder(std::string_view path, const Descriptor* rules) = 0;
  // Creates a new empty file, failing with ErrAlreadyExists when one is there.
  virtual Result<void> CreateFileExclusive(std::string_view path) = 0;
  virtual Result<PathKind> Lstat(std::string_view path) = 0;
  virtual Result<Descriptor> NamedSecurity(std::string_view path) = 0;
  virtual Result<void> SetNamedRules(std::string_view path, const ACL& acl, Protection protection) = 0;
  // Turns rules text (security-descriptor notation) into a descriptor.
  virtual Result<Descriptor> ParseSDDL(std::string_view sddl) = 0;

  // The logon account name of a service.
  virtual Result<std::string> ServiceLogon(std::string_view service) = 0;
};

// This computer's security and file operations over Win32 (Windows builds).
std::shared_ptr<System> NewWin32System();

// The rules of this package over a Windows system layer. The clock bounds
// account lookups.
std::unique_ptr<Platform> NewWindowsPlatform(std::shared_ptr<System> system, const base::Clock& clock);

}  // namespace quorvane::winacl
