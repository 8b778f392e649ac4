#include "store/store_testing.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvane::store::testing {

TestDB::TestDB(Schema schema) : dir_(base::TempDir::Make("store-test").value()), path_(dir_.Path() / "quorvane.db") {
  db_ = std::make_unique<DB>(DB::Open("sqlite", path_.string()).value());
  if (schema == Schema::Migrated) {
    auto migrated = db_->Migrate(ctx_);
    EXPECT_TRUE(migrated.has_value()) << migrated.error().Message();
  }
}

void TestDB::MustExec(const std::string& sql) {
  auto conn = db_->Acquire(ctx_);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto done = conn->ExecScript(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
}

std::vector<std::string> TestDB::Column(const std::string& sql) {
  std::vector<std::string> out;
  auto conn = db_->Acquire(ctx_);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return out;
  auto st = conn->Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  if (!st) return out;
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    if (!row || !*row) break;
    out.push_back(st->IsNull(0) ? "NULL" : st->Text(0));
  }
  return out;
}

std::string TestDB::Scalar(const std::string& sql) {
  auto col = Column(sql);
  return col.empty() ? "<no row>" : col.front();
}

void TestDB::Reopen() {
  ASSERT_TRUE(db_->Close().has_value());
  db_ = std::make_unique<DB>(DB::Open("sqlite", path_.string()).value());
}

crypto::Cipher TestCipher(char fill) { return crypto::NewCipher(base::Secret(std::string(crypto::kKeySize, fill))).value(); }

::testing::AssertionResult KeepsEveryAnsweredKey(const std::filesystem::path& db, const std::set<std::string>& answered) {
  auto opened = DB::Open("sqlite", db.string());
  if (!opened) return ::testing::AssertionFailure() << opened.error().Message();
  auto conn = opened->Acquire(base::Context::Background());
  if (!conn) return ::testing::AssertionFailure() << conn.error().Message();
  auto check = conn->Prepare("PRAGMA integrity_check");
  if (!check || !check->Step().value_or(false)) return ::testing::AssertionFailure() << "no integrity check ran";
  if (check->Text(0) != "ok") return ::testing::AssertionFailure() << "integrity check: " << check->Text(0);
  auto st = conn->Prepare("SELECT key FROM app_settings");
  if (!st) return ::testing::AssertionFailure() << st.error().Message();
  std::set<std::string> stored;
  while (st->Step().value_or(false)) stored.insert(st->Text(0));
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (const auto& key : answered) {
    if (!stored.contains(key)) result = ::testing::AssertionFailure() << result.message() << key << " was answered but not stored; ";
  }
  return result;
}

#ifdef _WIN32
WholeFileLock::WholeFileLock(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  OVERLAPPED at{};
  held_ = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
}

void WholeFileLock::Release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  held_ = false;
}
#else
// An open file description's lock, which the process's own record locks
// (SQLite's) meet as another process's would.
WholeFileLock::WholeFileLock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  handle_ = fd;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  held_ = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

void WholeFileLock::Release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
  held_ = false;
}
#endif

}  // namespace quorvane::store::testing
