#pragma once

// A deployment folder that another user may write, with a trap laid at the
// key's path: the layouts a key must never be written into. Shared by the
// tests of the server's targets and of the agent's. Needs root, to give
// files to a user that is not the deployer.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"

namespace quorvane::deploy::testing {

// A user ID no account has.
inline uid_t UnusedUID() {
  uid_t uid = 40000;
  while (::getpwuid(uid) != nullptr && uid < 60000) uid++;
  return uid;
}

enum class KeyTrap { LinkToUsersFile, UsersOwnFile, LinkOutsideToRootFile };

struct KeyTrapCase {
  std::string_view name;
  KeyTrap trap;
  std::string_view error_key;  // what the deployment refuses with
};

inline constexpr KeyTrapCase kKeyTraps[] = {
    {"a link to the user's file", KeyTrap::LinkToUsersFile, "err.deploy.key_link"},
    {"the user's own file", KeyTrap::UsersOwnFile, "err.deploy.key_owner"},
    {"a link to a root-owned file outside the folder", KeyTrap::LinkOutsideToRootFile, "err.deploy.key_link"},
};

inline constexpr std::string_view kTrapContent = "not a key\n";

inline void WriteAs(const std::filesystem::path& p, uid_t uid, mode_t mode) {
  ASSERT_TRUE(base::WriteFileAtomic(p, kTrapContent, base::FileMode::OwnerOnly));
  ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// dir (made here, root's, writable by all) with trap laid at dir/key_name;
// outside is a root-only folder beside it.
struct KeyTrapLayout {
  std::filesystem::path dir, outside, key;
  uid_t user = UnusedUID();

  KeyTrapLayout(const std::filesystem::path& base, KeyTrap trap, std::string_view key_name)
      : dir(base / "shared"), outside(base / "root-only"), key(dir / key_name) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(outside);
    ::chmod(dir.c_str(), 0777);
    switch (trap) {
      case KeyTrap::LinkToUsersFile:
        WriteAs(dir / "mine.pem", user, 0644);
        std::filesystem::create_symlink("mine.pem", key);
        break;
      case KeyTrap::UsersOwnFile:
        WriteAs(key, user, 0644);
        break;
      case KeyTrap::LinkOutsideToRootFile:
        WriteAs(outside / "victim", 0, 0644);
        std::filesystem::create_symlink(outside / "victim", key);
        break;
    }
  }

  // Nothing the trap pointed at took the key, and whatever is at the key's
  // path now is no file the user may read.
  void ExpectKeyKept() const {
    for (const auto& p : {dir / "mine.pem", outside / "victim"}) {
      if (!std::filesystem::exists(p)) continue;
      EXPECT_EQ(base::ReadFile(p).value_or(""), kTrapContent) << p << " was written";
    }
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    if (S_ISLNK(st.st_mode) || st.st_uid == user) {
      EXPECT_EQ(base::ReadFile(key).value_or(""), kTrapContent) << "the key went into the user's trap";
    } else {
      EXPECT_EQ(st.st_mode & 0007, 0u) << "others may read the key";
    }
  }
};

}  // namespace quorvane::deploy::testing
