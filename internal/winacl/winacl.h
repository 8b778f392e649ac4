#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::winacl {

// Every distrust answer of TrustedProgram wraps this.
inline constexpr Sentinel ErrNotTrusted{"not trusted"};
// Private refuses links with this.
inline constexpr Sentinel ErrLink{"is a link, not a file or folder of its own"};

// A test on an entry's path below the walked root, parts joined by "/".
using PathTest = std::function<bool(std::string_view rel)>;

// The switches of one Dir or File call.
struct Options {
  // Repair; without it the call only reports.
  bool Fix = false;
  // SID texts that get full access in written rules and are trusted as owners
  // and in rules; empty entries are skipped.
  std::vector<std::string> Accounts;
  // Give the current account full access even when it is an administrator.
  bool KeepSelf = false;
  // Whether a file is a program file (Users may read and execute it).
  PathTest Program;
  // Whether a file is an update leftover, deleted when a foreign
  // non-administrator owns it and Fix is set.
  PathTest Leftover;
  // With Fix: create the folder of Dir when it is missing.
  bool Create = false;
};

// One finding: the entry's full path and the account or description concerned.
struct Finding {
  std::string Path;
  std::string Who;
};

// The result of one call. The call itself never fails: problems are in Errs.
struct Report {
  int Checked = 0;
  std::vector<Finding> Open;
  std::vector<Finding> Foreign;
  std::vector<std::string> Removed;
  int Taken = 0;
  int Closed = 0;
  std::vector<std::string> Links;
  std::vector<std::string> NoRules;
  std::vector<Error> Errs;

  // Adds the counts of other and appends its lists in order.
  void Merge(const Report& other);
  // Nothing was found open, foreign, linked, unprotectable or failed.
  bool Clean() const {
    return Open.empty() && Foreign.empty() && Links.empty() && NoRules.empty() && Errs.empty();
  }
};

// The file-protection operations of one platform. Implementations are
// thread-safe; calls may run at the same time.
class Platform {
 public:
  virtual ~Platform() = default;

  // Examines (and with Fix repairs) the folder tree at path.
  virtual Report Dir(std::string_view path, const Options& options) = 0;
  // The same for one file; rel is the name handed to the option tests.
  virtual Report File(std::string_view path, std::string_view rel, const Options& options) = 0;
  // Whether the process holds administrator rights.
  virtual bool Elevated() = 0;
  // Creates the file empty and exclusively with mode 0600; an existing file
  // is left untouched and counts as success.
  virtual Result<void> CreatePrivate(std::string_view path) = 0;
  // Makes a file or folder readable and writable only by the system, the
  // administrators and the current account. Refuses links with ErrLink.
  virtual Result<void> Private(std::string_view path) = 0;
  // Copies the access rules of old_path onto new_path; a missing old path
  // is no error.
  virtual Result<void> KeepAccess(std::string_view old_path, std::string_view new_path) = 0;
  // Ok when nobody but the trusted accounts owns or may change the program
  // file; distrust answers wrap ErrNotTrusted.
  virtual Result<void> TrustedProgram(std::string_view path, const std::vector<std::string>& accounts) = 0;
  // The SID text of the account the named service runs as; empty for the
  // local system account and on any failure.
  virtual std::string ServiceAccount(std::string_view service) = 0;
};

// The owner-only modes of Linux builds: Private sets 0700 on a folder and
// 0600 on a file, CreatePrivate creates 0600, Dir with Fix and Create makes a
// missing folder 0700; TrustedProgram refuses links, folders, second hard
// links, owners other than root and the accounts (user names or decimal
// IDs), and group or other write; nothing else is examined or changed.
std::unique_ptr<Platform> NewUnixPlatform();

// The platform of this process: the Windows rules on Windows; on Linux only
// the owner-only modes (0600 files, 0700 folders). Never destroyed.
Platform& DefaultPlatform();

// The operations of DefaultPlatform().
Report Dir(std::string_view path, const Options& options);
Report File(std::string_view path, std::string_view rel, const Options& options);
bool Elevated();
Result<void> CreatePrivate(std::string_view path);
Result<void> Private(std::string_view path);
Result<void> KeepAccess(std::string_view old_path, std::string_view new_path);
Result<void> TrustedProgram(std::string_view path, const std::vector<std::string>& accounts);
std::string ServiceAccount(std::string_view service);

}  // namespace quorvane::winacl
