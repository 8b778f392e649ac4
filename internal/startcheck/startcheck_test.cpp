#include "startcheck/startcheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"
#include "httpd/pki_testing.h"

namespace quorvane::startcheck {
namespace {

namespace fs = std::filesystem;

class StartCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("startcheck");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(base::WriteFileAtomic(Path("a-file"), "x", base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(Path("garbage.pem"), "no PEM here\n", base::FileMode::Public));
    fs::create_directory(Path("existing"));
  }
  std::string Path(std::string_view name) const { return (dir_->Path() / name).string(); }

  std::optional<base::TempDir> dir_;
};

// Each key the start opens, refused with the reason when the next start
// could not open it, and passed when it could.
TEST_F(StartCheckTest, RefusesWhatTheNextStartCannotOpen) {
  const httpd::TestPKI& pki = httpd::TestPKI::Shared();
  const struct {
    std::string_view name, key;
    std::string value;     // for the TLS keys: the certificate; the key goes in key_file
    std::string key_file;  // server.tls_key beside server.tls_cert
    std::string data_dir;
    std::string want;  // a part of the error; empty: passes
  } kCases[] = {
      {.name = "data folder below a file", .key = "server.data_dir", .value = Path("a-file/data"), .want = "is no folder"},
      {.name = "data folder is a file", .key = "server.data_dir", .value = Path("a-file"), .want = "is no folder"},
      {.name = "data folder to be made, deep", .key = "server.data_dir", .value = Path("new/deeper/data")},
      {.name = "existing data folder", .key = "server.data_dir", .value = Path("existing")},
      {.name = "database in a missing folder", .key = "database.dsn", .value = Path("missing/quorvane.db"),
       .want = "does not exist"},
      {.name = "database below a file", .key = "database.dsn", .value = Path("a-file/quorvane.db"), .want = "is no folder"},
      {.name = "database is a folder", .key = "database.dsn", .value = Path("existing"), .want = "is no file"},
      {.name = "database in an existing folder", .key = "database.dsn", .value = Path("existing/quorvane.db")},
      {.name = "database in the data folder the start makes", .key = "database.dsn",
       .value = Path("data/quorvane.db"), .data_dir = Path("data")},
      {.name = "database in memory", .key = "database.dsn", .value = "file::memory:?cache=shared"},
      {.name = "missing certificate", .key = "server.tls_cert", .value = Path("missing.pem"),
       .key_file = pki.ServerKeyA.string(), .want = "missing.pem"},
      {.name = "missing key", .key = "server.tls_key", .value = pki.ServerCertA.string(),
       .key_file = Path("missing.key"), .want = "missing.key"},
      {.name = "certificate no PEM", .key = "server.tls_cert", .value = Path("garbage.pem"),
       .key_file = pki.ServerKeyA.string(), .want = "tls: "},
      {.name = "key no PEM", .key = "server.tls_key", .value = pki.ServerCertA.string(), .key_file = Path("garbage.pem"),
       .want = "tls: "},
      {.name = "key of another certificate", .key = "server.tls_key", .value = pki.ServerCertA.string(),
       .key_file = pki.ServerKeyB.string(), .want = "tls: "},
      {.name = "certificate and its key", .key = "server.tls_cert", .value = pki.ServerCertA.string(),
       .key_file = pki.ServerKeyA.string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config next;
    next.Server.DataDir = c.data_dir.empty() ? Path("existing") : c.data_dir;
    if (c.key == "server.data_dir") next.Server.DataDir = c.value;
    if (c.key == "database.dsn") next.Database.DSN = c.value;
    if (c.key.starts_with("server.tls_")) {
      next.Server.TLSCert = c.value;
      next.Server.TLSKey = c.key_file;
    }
    auto checked = CheckChangedKey(c.key, next);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
      continue;
    }
    ASSERT_FALSE(checked);
    const std::string named = c.key.starts_with("server.tls_") ? "server.tls_cert, server.tls_key" : std::string(c.key);
    EXPECT_TRUE(checked.error().Message().starts_with(named + ": ")) << checked.error().Message();
    EXPECT_NE(checked.error().Message().find(c.want), std::string::npos) << checked.error().Message();
  }
  EXPECT_FALSE(fs::exists(Path("new"))) << "a check makes no folder";
}

}  // namespace
}  // namespace quorvane::startcheck
