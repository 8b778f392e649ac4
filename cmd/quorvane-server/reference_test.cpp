#include "reference.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "cli/captured_testing.h"

namespace quorvane::servercmd {
namespace {

using nlohmann::ordered_json;

const std::filesystem::path kGolden = std::filesystem::path(QV_TESTDATA) / "reference.json";

// Everything but "api" is compared with the golden file, which
// QV_UPDATE_GOLDEN=1 rewrites; "api" grows with the routes and is compared
// with the web layer's own list.
TEST(ReferenceTest, MatchesTheGoldenFileAndTheRoutes) {
  auto text = marshalReference(buildReference());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->starts_with("{\n  \"product\": \"quorvane\",\n  \"config\": [\n"));
  EXPECT_TRUE(text->ends_with("\n}\n") && !text->ends_with("\n\n"));

  auto doc = ordered_json::parse(*text);
  std::vector<std::string> members;
  for (const auto& [k, v] : doc.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"product", "config", "cli", "api", "keys"}));
  ordered_json routes = ordered_json::array();
  for (const auto& r : web::APIRoutes()) routes.push_back({{"route", r.Pattern}, {"access", r.Access}});
  EXPECT_EQ(doc["api"], routes);
  ASSERT_FALSE(doc["api"].empty());
  EXPECT_EQ(doc["api"][0], (ordered_json{{"route", "GET /api/info"}, {"access", "public"}}));

  doc.erase("api");
  const std::string got = doc.dump(2, ' ', false) + "\n";
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(kGolden, got, base::FileMode::Public));
  }
  auto want = base::ReadFile(kGolden);
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(got, *want);
}

TEST(ReferenceTest, DefaultsOfCommandLineAndConfiguration) {
  const reference ref = buildReference();
  std::vector<std::string> obtain;
  for (const auto& e : ref.cli) {
    if (e.name.starts_with("obtain -")) obtain.push_back(e.name.substr(8));
  }
  EXPECT_EQ(obtain, (std::vector<std::string>{"ca", "challenge", "dns-provider", "dns-resolver", "domain", "eab-hmac",
                                              "eab-kid", "email", "http-iface", "http-port", "http-webroot", "key",
                                              "out", "timeout", "tls-iface", "tls-port"}));
  auto doc = ordered_json::parse(marshalReference(ref).value());
  const struct {
    std::string_view name;
    std::optional<std::string> def;
  } kCases[] = {
      {.name = "-config"},
      {.name = "-no-tui", .def = "false"},
      {.name = "obtain -timeout", .def = "5m0s"},
      {.name = "obtain -dns-resolver"},
      {.name = "obtain -eab-hmac"},
      {.name = "reset-2fa -config"},
      {.name = "service install -config", .def = "config.yaml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto entry = std::find_if(doc["cli"].begin(), doc["cli"].end(), [&](const ordered_json& e) {
      return e["program"] == "quorvane-server" && e["name"] == c.name;
    });
    ASSERT_NE(entry, doc["cli"].end());
    if (c.def) {
      EXPECT_EQ((*entry)["default"], *c.def);
    } else {
      EXPECT_FALSE(entry->contains("default"));
    }
  }
  bool emptyDefaultKept = false;
  for (const auto& k : doc["config"]) {
    ASSERT_TRUE(k.contains("default")) << k.dump();
    emptyDefaultKept = emptyDefaultKept || k["default"] == "";
  }
  EXPECT_TRUE(emptyDefaultKept);
}

TEST(ReferenceTest, TextIsWrittenAsItIsOrRefused) {
  reference ref;
  ref.keys.push_back({.ID = "move", .Keys = {"↑", "↓"}, .Label = "move – select"});
  auto text = marshalReference(ref);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"label\": \"move – select\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"↑\""), std::string::npos);
  ref.keys[0].Label = "bad \xff";
  EXPECT_FALSE(marshalReference(ref));
}

TEST(ReferenceTest, WriteFailuresAreReturned) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto r = writeReference(full);
  std::fclose(full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write reference: " + base::ErrnoText(ENOSPC));

  // The program with its standard output closed.
  auto ran = base::RunCommand(base::Context::Background(),
                              {.Args = {"/bin/sh", "-c", std::string("exec '") + QV_SERVER_BINARY + "' reference >&-"},
                               .Timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->ExitCode, 1) << ran->Output;
  EXPECT_EQ(ran->Output, "error: write reference: " + base::ErrnoText(EBADF) + "\n");
}

}  // namespace
}  // namespace quorvane::servercmd
