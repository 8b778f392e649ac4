#include "crypto/password.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace quorvane::crypto {
namespace {

using base::Secret;

TEST(HashPasswordTest, MakesDistinctStringsThatVerify) {
  auto a = HashPassword(Secret(std::string_view("s3cret pass"))).value();
  auto b = HashPassword(Secret(std::string_view("s3cret pass"))).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 97u);
  EXPECT_EQ(a.rfind("$argon2id$v=19$m=65536,t=2,p=4$", 0), 0u) << a;
  EXPECT_TRUE(VerifyPassword(a, Secret(std::string_view("s3cret pass"))).value());
  EXPECT_TRUE(VerifyPassword(b, Secret(std::string_view("s3cret pass"))).value());
}

TEST(VerifyPasswordTest, WrongPasswordIsNoMatchAndNoError) {
  auto hash = HashPassword(Secret(std::string_view("right"))).value();
  auto got = VerifyPassword(hash, Secret(std::string_view("wrong")));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

// Made by the argon2 reference tool: echo -n hunter2 | argon2 saltsaltsalt16b -id -t 2 -k 19456 -p 1 -e
constexpr std::string_view kForeignHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTZi$vJ2y6AqxpWeOR9qHFg9oGo9akQT3vgp3IgJftdDYjpU";

TEST(VerifyPasswordTest, AcceptsOtherParametersOfAnotherTool) {
  EXPECT_TRUE(VerifyPassword(kForeignHash, Secret(std::string_view("hunter2"))).value());
  EXPECT_FALSE(VerifyPassword(kForeignHash, Secret(std::string_view("hunter3"))).value());
}

TEST(VerifyPasswordTest, AgreesWithTheReferenceTool) {
#ifdef _WIN32
  GTEST_SKIP() << "the argon2 reference command is a Linux program";
#endif
  if (!std::filesystem::exists("/usr/bin/argon2")) GTEST_SKIP() << "argon2 command not installed";
  base::Command cmd{.Args = {"/usr/bin/argon2", "pepperpepper", "-id", "-t", "3", "-k", "8192", "-p", "2", "-l", "24", "-e"},
                    .Stdin = "p\xc3\xa4ssword"};
  auto run = base::RunCommand(base::Context::Background(), cmd).value();
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  std::string hash(base::TrimSpace(run.Output));
  EXPECT_TRUE(VerifyPassword(hash, Secret(std::string_view("p\xc3\xa4ssword"))).value()) << hash;
  EXPECT_FALSE(VerifyPassword(hash, Secret(std::string_view("password"))).value());
}

TEST(VerifyPasswordTest, RefusesMalformedOrCostlyStrings) {
  const std::string salt = "c2FsdHNhbHRzYWx0MTZi";
  const std::string hash = "vJ2y6AqxpWeOR9qHFg9oGo9akQT3vgp3IgJftdDYjpU";
  const struct {
    std::string_view name;
    std::string encoded;
    std::string want;  // the error text, or its beginning when it ends in "*"
  } kCases[] = {
      {.name = "argon2i", .encoded = "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + hash,
       .want = "invalid password hash format"},
      {.name = "seven parts", .encoded = "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "$x",
       .want = "invalid password hash format"},
      {.name = "version 16", .encoded = "$argon2id$v=16$m=19456,t=2,p=1$" + salt + "$" + hash,
       .want = "unsupported argon2 version 16"},
      {.name = "version not a number", .encoded = "$argon2id$v=x$m=19456,t=2,p=1$" + salt + "$" + hash,
       .want = "invalid hash version: expected integer"},
      {.name = "300 lanes", .encoded = "$argon2id$v=19$m=19456,t=2,p=300$" + salt + "$" + hash,
       .want = "invalid hash parameters: value out of range"},
      {.name = "memory beyond 32 bits", .encoded = "$argon2id$v=19$m=4294967296,t=2,p=1$" + salt + "$" + hash,
       .want = "invalid hash parameters: value out of range"},
      {.name = "passes missing", .encoded = "$argon2id$v=19$m=19456,p=1$" + salt + "$" + hash,
       .want = "invalid hash parameters: input does not match format"},
      {.name = "bad salt", .encoded = "$argon2id$v=19$m=19456,t=2,p=1$sa!t$" + hash,
       .want = "invalid salt encoding: *"},
      {.name = "padded hash", .encoded = "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "=",
       .want = "invalid hash encoding: *"},
      {.name = "zero passes", .encoded = "$argon2id$v=19$m=19456,t=0,p=1$" + salt + "$" + hash,
       .want = "invalid hash parameters: passes and lanes must be at least 1"},
      {.name = "zero lanes", .encoded = "$argon2id$v=19$m=19456,t=2,p=0$" + salt + "$" + hash,
       .want = "invalid hash parameters: passes and lanes must be at least 1"},
      {.name = "empty hash", .encoded = "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$",
       .want = "invalid hash encoding: empty hash"},
      {.name = "4 GiB of memory", .encoded = "$argon2id$v=19$m=4194304,t=2,p=1$" + salt + "$" + hash,
       .want = "argon2 parameters m=4194304,t=2,p=1 exceed the limit *"},
      {.name = "a million passes", .encoded = "$argon2id$v=19$m=19456,t=1000000,p=1$" + salt + "$" + hash,
       .want = "argon2 parameters m=19456,t=1000000,p=1 exceed the limit *"},
      {.name = "255 lanes", .encoded = "$argon2id$v=19$m=19456,t=2,p=255$" + salt + "$" + hash,
       .want = "argon2 parameters m=19456,t=2,p=255 exceed the limit *"},
      {.name = "huge output", .encoded = "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + std::string(200, 'A'),
       .want = "argon2 salt or hash longer than 64 bytes"},
      {.name = "salt too short for argon2", .encoded = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$" + hash,
       .want = "verify password: *"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyPassword(c.encoded, Secret(std::string_view("hunter2")));
    ASSERT_FALSE(got.has_value());
    if (c.want.ends_with("*")) {
      EXPECT_EQ(got.error().Message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(VerifyPasswordTest, IgnoresTextAfterTheLastNumber) {
  std::string encoded(kForeignHash);
  encoded.replace(encoded.find("p=1$"), 4, "p=1,keyid=x$");
  encoded.replace(encoded.find("v=19$"), 5, "v=19x$");
  EXPECT_TRUE(VerifyPassword(encoded, Secret(std::string_view("hunter2"))).value());
}

}  // namespace
}  // namespace quorvane::crypto
