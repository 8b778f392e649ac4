#include "logging/logging.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/timefmt.h"

namespace quorvane::logging {
namespace {

using namespace std::chrono_literals;

class Capture final : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T14:05:09Z").value() + 123ms};
};

TEST_F(LoggingTest, ParseLevelAndFormat) {
  const struct {
    std::string_view in;
    Level want;
  } kLevels[] = {{" WARNING ", Level::Warn}, {"warn", Level::Warn}, {"verbose", Level::Info}, {"", Level::Info},
                 {"Debug", Level::Debug}, {"ERROR", Level::Error}, {"info", Level::Info}};
  for (const auto& c : kLevels) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseLevel(c.in), c.want);
  }
  EXPECT_EQ(ParseFormat("JSON"), Format::JSON);
  EXPECT_EQ(ParseFormat("text"), Format::Text);
  EXPECT_EQ(ParseFormat("yaml"), Format::Text);
  EXPECT_EQ(static_cast<int>(Level::Debug), -4);
  EXPECT_EQ(static_cast<int>(Level::Error), 8);
}

TEST_F(LoggingTest, TextLayout) {
  auto cap = std::make_shared<Capture>();
  Logger log(Level::Info, Format::Text, cap, clock_);
  log.Info("server started", {{"addr", ":8443"}, {"tls", true}, {"agents", 12}});
  log.Warn("renewal failed", {{"error", Error("dial 127.0.0.1:443: connection refused")}, {"domain", "a.example"}});
  log.Info("slow", {{"took", 1500ms}, {"path", ""}, {"eq", "a=b"}, {"quote", "say \"hi\""}});
  log.Debug("dropped");
  ASSERT_EQ(cap->lines.size(), 3u);
  EXPECT_EQ(cap->lines[0], "time=2026-03-01T14:05:09.123Z level=INFO msg=\"server started\" addr=:8443 tls=true agents=12\n");
  EXPECT_EQ(cap->lines[1],
            "time=2026-03-01T14:05:09.123Z level=WARN msg=\"renewal failed\" error=\"dial 127.0.0.1:443: connection refused\" domain=a.example\n");
  EXPECT_EQ(cap->lines[2],
            "time=2026-03-01T14:05:09.123Z level=INFO msg=slow took=1.5s path=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\"\n");
}

TEST_F(LoggingTest, JSONLayout) {
  auto cap = std::make_shared<Capture>();
  Logger log(Level::Debug, Format::JSON, cap, clock_);
  log.Debug("probe", {{"addr", "9.9.9.9:53"}, {"ok", false}, {"ms", 5}, {"bad", "\xff<\n"}});
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0],
            "{\"time\":\"2026-03-01T14:05:09.123Z\",\"level\":\"DEBUG\",\"msg\":\"probe\",\"addr\":\"9.9.9.9:53\","
            "\"ok\":false,\"ms\":5,\"bad\":\"\xEF\xBF\xBD<\\n\"}\n");
  auto doc = nlohmann::json::parse(cap->lines[0]);
  EXPECT_EQ(doc["level"], "DEBUG");
}

TEST_F(LoggingTest, WithAddsAttributesFirst) {
  auto cap = std::make_shared<Capture>();
  Logger log(Level::Info, Format::Text, cap, clock_);
  auto child = log.With({{"component", "scheduler"}});
  child.Info("pass", {{"due", 3}});
  log.Info("plain");
  EXPECT_EQ(cap->lines[0], "time=2026-03-01T14:05:09.123Z level=INFO msg=pass component=scheduler due=3\n");
  EXPECT_EQ(cap->lines[1], "time=2026-03-01T14:05:09.123Z level=INFO msg=plain\n");
}

TEST_F(LoggingTest, SwitchableWriterAndBuffer) {
  auto first = std::make_shared<Capture>();
  auto second = std::make_shared<Capture>();
  auto sw = std::make_shared<SwitchableWriter>(first);
  auto buffer = std::make_shared<LineBuffer>(3);
  auto tee = std::make_shared<TeeWriter>(std::vector<std::shared_ptr<Writer>>{sw, buffer});
  Logger log(Level::Info, Format::Text, tee, clock_);
  log.Info("one");
  sw->Set(second);
  for (int i = 0; i < 4; i++) log.Info("more", {{"i", i}});
  EXPECT_EQ(first->lines.size(), 1u);
  EXPECT_EQ(second->lines.size(), 4u);
  auto kept = buffer->Lines();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front(), "time=2026-03-01T14:05:09.123Z level=INFO msg=more i=1");
  EXPECT_EQ(LineBuffer().Lines().size(), 0u);
}

TEST_F(LoggingTest, ConcurrentRecordsStayWhole) {
  auto cap = std::make_shared<Capture>();
  Logger log(Level::Info, Format::JSON, cap, clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) log.Info("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap->lines.size(), 1600u);
  for (const auto& l : cap->lines) ASSERT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
}

TEST_F(LoggingTest, FileWriterAppendsOwnerOnly) {
  auto dir = base::TempDir::Make().value();
  auto path = (dir.Path() / "service.log").string();
  {
    auto w = FileWriter::Open(path);
    ASSERT_TRUE(w) << w.error().Message();
    New("info", "text", *w)->Info("first");
  }
  {
    auto w = FileWriter::Open(path);
    ASSERT_TRUE(w);
    New("info", "text", *w)->Info("second");
  }
  auto text = base::ReadFile(path).value();
  EXPECT_NE(text.find("msg=first"), std::string::npos);
  EXPECT_NE(text.find("msg=second"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(FileWriter::Open((dir.Path() / "missing" / "x.log").string()));
}

}  // namespace
}  // namespace quorvane::logging
