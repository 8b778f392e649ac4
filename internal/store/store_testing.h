#pragma once

// A migrated database in a temporary folder and a fixed cipher, for the
// tests of the store and of everything built on it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "crypto/cipher.h"
#include "store/db.h"

namespace quorvane::store::testing {

// A database file in a temporary folder; migrated unless told otherwise.
class TestDB {
 public:
  enum class Schema { Migrated, Empty };
  explicit TestDB(Schema schema = Schema::Migrated);

  DB& db() { return *db_; }
  const std::filesystem::path& Path() const { return path_; }
  const base::Context& ctx() const { return ctx_; }

  // Runs one statement, failing the test on error.
  void MustExec(const std::string& sql);
  // The first column of every row of a query, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql);
  // The first column of the first row.
  std::string Scalar(const std::string& sql);

  // Closes and reopens the file (to see what another start would see).
  void Reopen();

 private:
  base::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<DB> db_;
  base::Context ctx_ = base::Context::Background();
};

// After its writer process was killed: whether the database file is whole
// (SQLite's integrity check) and its app_settings hold every key the writer
// answered for.
::testing::AssertionResult KeepsEveryAnsweredKey(const std::filesystem::path& db, const std::set<std::string>& answered);

// A lock on the whole file through a handle of its own, as another process
// (a backup program, an SQLite in exclusive mode) holds it: SQLite's locks
// on the file's bytes meet it, from this process too, and so do the locks
// of a Windows program under wine.
class WholeFileLock {
 public:
  explicit WholeFileLock(const std::filesystem::path& file);
  WholeFileLock(const WholeFileLock&) = delete;
  WholeFileLock& operator=(const WholeFileLock&) = delete;
  ~WholeFileLock() { Release(); }
  bool Held() const { return held_; }
  void Release();

 private:
  // A descriptor, or on Windows a handle; -1 when none is open.
  std::intptr_t handle_ = -1;
  bool held_ = false;
};

// A cipher over a fixed key, for sealing in tests.
crypto::Cipher TestCipher(char fill = 'k');

}  // namespace quorvane::store::testing
