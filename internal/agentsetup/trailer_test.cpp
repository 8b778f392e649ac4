#include "agentsetup/trailer.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace quorvane::agentsetup {
namespace {

std::string LengthField(std::uint64_t n) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out;
}

std::string Program(std::size_t n) {
  std::string p(n, '\0');
  for (std::size_t i = 0; i < n; i++) p[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return p;
}

TEST(TrailerTest, RoundTripsAtTheSizeLimit) {
  const std::string program = Program(200000);
  const std::string config(kMaxConfigBytes, 'c');
  auto package = Append(program, config);
  ASSERT_TRUE(package.has_value());
  ASSERT_EQ(package->size(), program.size() + config.size() + 24);
  EXPECT_EQ(std::string_view(*package).substr(0, program.size()), program);
  EXPECT_EQ(package->substr(package->size() - 16), kMarker);
  EXPECT_EQ(package->substr(package->size() - 24, 8), LengthField(kMaxConfigBytes));

  // A reader's window of exactly 65,560 bytes holds the whole trailer.
  std::string_view window = std::string_view(*package).substr(package->size() - 65560);
  auto got = Extract(window);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, config);
}

TEST(TrailerTest, AppendRefusesEmptyAndOversizedConfigurations) {
  const struct {
    std::string name;
    std::size_t size;
    std::string want;
  } kCases[] = {
      {.name = "empty", .size = 0, .want = "configuration of 0 bytes, want 1 to 65536"},
      {.name = "one byte over", .size = kMaxConfigBytes + 1, .want = "configuration of 65537 bytes, want 1 to 65536"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Append("program", std::string(c.size, 'x'));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(TrailerTest, ExtractCases) {
  const std::string config = "agent:\n  server_url: \"https://q.example:8444\"\n  enroll_token: \"t\"\n";
  const std::string marker(kMarker);
  std::string wrong_zero = marker;
  wrong_zero[0] = ' ';
  std::string wrong_last = marker;
  wrong_last.back() = '2';
  const std::string twice = Append(Append("prog", "agent: {}\n").value(), config).value();

  const struct {
    std::string name;
    std::string data;
    std::optional<std::string> want;  // unset with damaged = false: no trailer
    bool damaged = false;
  } kCases[] = {
      {.name = "plain program", .data = Program(5000)},
      {.name = "shorter than a trailer", .data = marker.substr(1)},
      {.name = "empty file", .data = ""},
      {.name = "trailer on an empty program", .data = Append("", config).value(), .want = config},
      {.name = "one-byte configuration", .data = Append("p", "x").value(), .want = "x"},
      {.name = "marker with the wrong first byte", .data = "p" + config + LengthField(config.size()) + wrong_zero},
      {.name = "marker with the wrong last byte", .data = "p" + config + LengthField(config.size()) + wrong_last},
      {.name = "length zero", .data = "program" + LengthField(0) + marker, .damaged = true},
      {.name = "length one over the limit", .data = Program(70000) + LengthField(65537) + marker, .damaged = true},
      {.name = "length beyond the file", .data = "abc" + LengthField(4) + marker, .damaged = true},
      {.name = "length with high bytes set", .data = "abc" + LengthField(1ull << 40) + marker, .damaged = true},
      {.name = "length taking every byte before it", .data = "abc" + LengthField(3) + marker, .want = "abc"},
      {.name = "second trailer wins", .data = twice, .want = config},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Extract(c.data);
    if (c.damaged) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "setup package: damaged configuration trailer");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TrailerTest, ExtractFromFileReadsOnlyTheEnd) {
  auto dir = base::TempDir::Make("trailer-test").value();
  const std::string config = "agent:\n  enroll_token: \"secret\"\n";
  const struct {
    std::string name;
    std::string content;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "large package", .content = Append(Program(3 << 20), config).value(), .want = config},
      {.name = "package smaller than the window", .content = Append("tiny", config).value(), .want = config},
      {.name = "plain program", .content = Program(100000)},
      {.name = "empty file", .content = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = dir.Path() / "quorvane-agent-setup-linux-amd64";
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content, base::FileMode::Executable).has_value());
    auto got = ExtractFromFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = ExtractFromFile(dir.Path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::agentsetup
