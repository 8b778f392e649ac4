// The record steps providers share: listings over pages, record-set
// rewrites that keep other values and survive a concurrent change, and
// jobs that fail or never end.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "acme/providers/records.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "httpd/request.h"
#include "httpd/server.h"

namespace quorvane::acme::providers {
namespace {

const API kAPI("testdns", std::chrono::seconds(5));

// A listing of n items, per_page at a time, behind numeric cursors.
PageFetch Pages(int n, int per_page, std::vector<std::string>* asked) {
  return [=](const base::Context&, const std::string& cursor) -> Result<Page> {
    asked->push_back(cursor);
    int from = cursor.empty() ? 0 : std::stoi(cursor);
    Page p;
    for (int i = from; i < n && i < from + per_page; i++) p.Items.emplace_back(i);
    if (from + per_page < n) p.Next = std::to_string(from + per_page);
    return p;
  };
}

TEST(ListPagesTest, FollowsPagesAndStopsAtLoops) {
  const struct {
    std::string_view name;
    std::string first;
    PageFetch fetch;
    std::size_t want_items;
    std::string_view error;
  } kCases[] = {
      {.name = "five items over three pages", .first = "", .fetch = nullptr, .want_items = 5, .error = ""},
      {.name = "endless listing",
       .first = "",
       .fetch = [](const base::Context&, const std::string& c) -> Result<Page> {
         return Page{.Items = {nlohmann::json(1)}, .Next = c + "x"};
       },
       .want_items = 0, .error = "testdns: list records: the listing goes on beyond 100 pages"},
      {.name = "the same page again",
       .first = "p2",
       .fetch = [](const base::Context&, const std::string&) -> Result<Page> {
         return Page{.Items = {}, .Next = "p2"};
       },
       .want_items = 0, .error = "testdns: list records: the listing names the same page as the next one"},
      {.name = "a page fails",
       .first = "",
       .fetch = [](const base::Context&, const std::string& c) -> Result<Page> {
         if (c == "p2") return kAPI.Fail("list records", "HTTP 500 (server error)");
         return Page{.Items = {nlohmann::json(1)}, .Next = "p2"};
       },
       .want_items = 0, .error = "testdns: list records: HTTP 500 (server error)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto got = ListPages(base::Context::Background(), kAPI, "list records", c.first,
                         c.fetch ? c.fetch : Pages(5, 2, &asked));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.want_items);
    EXPECT_EQ(asked, (std::vector<std::string>{"", "2", "4"}));
  }
}

TEST(ListPagesTest, NextLinkOfALinkHeader) {
  const struct {
    std::string_view name, header;
    std::optional<std::string> want;
  } kCases[] = {
      {"next then last", R"(<https://api.test/r?page=2>; rel="next", <https://api.test/r?page=9>; rel="last")",
       "https://api.test/r?page=2"},
      {"last only", R"(<https://api.test/r?page=9>; rel="last")", std::nullopt},
      {"next second", R"(<https://api.test/r?page=1>; rel="prev", <https://api.test/r?page=3>; rel=next)",
       "https://api.test/r?page=3"},
      {"not next but nextish", R"(<https://api.test/x>; rel="nextpage")", std::nullopt},
      {"empty", "", std::nullopt},
      {"broken", "<https://api.test/r; rel=\"next\"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextLink(c.header), c.want);
  }
}

TEST(FindZoneTest, ExactNamesAndListings) {
  const auto ctx = base::Context::Background();
  std::vector<std::string> asked;
  auto zone = FindZoneByName(ctx, kAPI, "_acme-challenge.www.example.test.",
                             [&](const base::Context&, const std::string& name) -> Result<bool> {
                               asked.push_back(name);
                               return name == "example.test";
                             });
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(*zone, "example.test");
  EXPECT_EQ(asked, (std::vector<std::string>{"_acme-challenge.www.example.test", "www.example.test", "example.test"}));
  auto none = FindZoneByName(ctx, kAPI, "_acme-challenge.a.test", [](const base::Context&, const std::string&) {
    return Result<bool>(false);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "testdns: find zone: no zone of this account holds _acme-challenge.a.test");
  auto broken = FindZoneByName(ctx, kAPI, "_acme-challenge.a.test", [](const base::Context&, const std::string&) {
    return Result<bool>(Error("HTTP 401 (authentication refused)"));
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "testdns: find zone: HTTP 401 (authentication refused)");
  EXPECT_EQ(*FindZoneInListing(kAPI, "_acme-challenge.b.example.test", {"example.test", "b.example.test"}),
            "b.example.test");
  EXPECT_FALSE(FindZoneInListing(kAPI, "_acme-challenge.b.example.test", {"xample.test"}));
}

// A provider's record set in memory, with the faults the rewrite must survive.
struct SetServer {
  RecordSet Set;
  int Reads = 0, Writes = 0;
  int Conflicts = 0;           // refuse this many writes with 412 ...
  std::string ForeignValue;    // ... each time after someone else added this
  bool IncompleteRead = false;
  bool DropWrites = false;     // answers 200 but keeps the old set

  RecordSetIO IO() {
    return {
        .Read = [this](const base::Context&) -> Result<RecordSet> {
          Reads++;
          if (IncompleteRead) return Error("the listing ended before its last page");
          return Set;
        },
        .Write = [this](const base::Context&, const RecordSet& next) -> Result<WriteOutcome> {
          Writes++;
          if (next.ETag != Set.ETag) return Error("wrong If-Match");
          if (Conflicts > 0) {
            Conflicts--;
            Set.Values.push_back(ForeignValue);
            Set.ETag += "'";
            return WriteOutcome::Conflict;
          }
          if (DropWrites) return WriteOutcome::Written;
          Set.Values = next.Values;
          Set.Exists = !next.Values.empty();
          Set.ETag += "+";
          return WriteOutcome::Written;
        },
    };
  }
};

// Listings with records that are not what they claim fail clearly; the
// nested kind reads its fields from the member Nest names.
TEST(ReadRecordsTest, OddListingsFailClearly) {
  using nlohmann::json;
  const struct {
    std::string_view name;
    json items;
    RecordFields fields;
    std::string_view error;  // empty: reads
  } kCases[] = {
      {.name = "plain and quoted values",
       .items = json::parse(R"([{"id":1,"name":"a","type":"TXT","content":"\"v\"","ttl":60},{"id":"2","name":"b","type":"A","content":"1.2.3.4"}])"),
       .fields = {}, .error = ""},
      {.name = "nested attributes",
       .items = json::parse(R"([{"id":"n1","attributes":{"name":"a","type":"TXT","content":"v"}}])"),
       .fields = {.Nest = "attributes"}, .error = ""},
      {.name = "no id", .items = json::parse(R"([{"name":"a","type":"TXT","content":"v"}])"), .fields = {},
       .error = "testdns: list records: a listed record has no id"},
      {.name = "id twice", .items = json::parse(R"([{"id":7,"name":"a","content":"v"},{"id":"7","name":"b","content":"w"}])"),
       .fields = {}, .error = "testdns: list records: the record id 7 is listed twice"},
      {.name = "name no text", .items = json::parse(R"([{"id":1,"name":["a"],"type":"TXT","content":"v"}])"), .fields = {},
       .error = "testdns: list records: the name of a listed record is no text"},
      {.name = "value no text", .items = json::parse(R"([{"id":1,"name":"a","type":"TXT","content":{"x":1}}])"), .fields = {},
       .error = "testdns: list records: the content of a listed record is no text"},
      {.name = "negative ttl", .items = json::parse(R"([{"id":1,"name":"a","type":"TXT","content":"v","ttl":-5}])"),
       .fields = {}, .error = "testdns: list records: a listed record has a negative TTL"},
      {.name = "record no object", .items = json::parse(R"(["a"])"), .fields = {},
       .error = "testdns: list records: a listed record is no object"},
      {.name = "nest missing", .items = json::parse(R"([{"id":1}])"), .fields = {.Nest = "attributes"},
       .error = "testdns: list records: a listed record has no attributes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRecords(kAPI, "list records", c.items.get<std::vector<json>>(), c.fields);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), c.items.size());
      EXPECT_EQ(got->front().Value, "v");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// A TXT set among PowerDNS-style RRsets: found by name, its values
// unquoted; listed twice or without text, it fails.
TEST(ReadRecordsTest, TXTSetOfRRSets) {
  using nlohmann::json;
  auto sets = [](std::string_view text) { return json::parse(text).get<std::vector<json>>(); };
  auto got = TXTSetOfRRSets(kAPI, "read record set",
                            sets(R"([{"name":"x.example.test.","type":"A","records":[{"content":"1.2.3.4"}]},
                                     {"name":"X.example.test.","type":"TXT","ttl":90,"records":[{"content":"\"a\""},{"content":"b"}]}])"),
                            "x.example.test.", 60);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Exists);
  EXPECT_EQ(got->TTL, 90);
  EXPECT_EQ(got->Values, (std::vector<std::string>{"a", "b"}));
  auto none = TXTSetOfRRSets(kAPI, "read record set", sets(R"([])"), "x.example.test.", 60);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Exists);
  const std::pair<std::string_view, std::string_view> kBad[] = {
      {R"([{"name":"x.example.test.","type":"TXT","records":[]},{"name":"x.example.test.","type":"TXT","records":[]}])",
       "testdns: read record set: the TXT record set at x.example.test. is listed twice"},
      {R"([{"name":"x.example.test.","type":"TXT","records":[{"content":5}]}])",
       "testdns: read record set: a record of the set has no text content"},
  };
  for (const auto& [text, error] : kBad) {
    auto bad = TXTSetOfRRSets(kAPI, "read record set", sets(text), "x.example.test.", 60);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Message(), error);
  }
}

// A TXT set whose values are an array of text: found at a nested path,
// its TTL falling back where absent, its values unquoted; a value that is
// no text, or no array, fails.
TEST(ReadRecordsTest, TXTSetOfValues) {
  using nlohmann::json;
  auto got = TXTSetOfValues(kAPI, "read record set", json::parse(R"({"ttl":90,"txt":{"values":["\"a\"","b"]}})"),
                            "txt/values", "ttl", 60);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Exists);
  EXPECT_EQ(got->TTL, 90);
  EXPECT_EQ(got->Values, (std::vector<std::string>{"a", "b"}));
  auto fallback = TXTSetOfValues(kAPI, "read record set", json::parse(R"({"txt":{"values":[]}})"), "txt/values", "ttl", 60);
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_EQ(fallback->TTL, 60);
  EXPECT_TRUE(fallback->Values.empty());
  const std::pair<std::string_view, std::string_view> kBad[] = {
      {R"({"txt":{"values":["a",5]}})", "testdns: read record set: a value of the record set is no text"},
      {R"({"txt":{"values":"a"}})", R"(testdns: read record set: the answer lists no values: {"txt":{"values":"a"}})"},
  };
  for (const auto& [text, error] : kBad) {
    auto bad = TXTSetOfValues(kAPI, "read record set", json::parse(text), "txt/values", "ttl", 60);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Message(), error);
  }
}

TEST(RewriteRecordSetTest, KeepsOtherValuesAndSurvivesOneConcurrentChange) {
  const std::vector<std::string> kFive = {"a", "b", "ours", "c", "d"};
  const struct {
    std::string_view name;
    SetServer server;
    SetChange change;
    std::vector<std::string> want;
    int writes;
    std::string_view error;
  } kCases[] = {
      {.name = "five values keeping four", .server = {.Set = {.Exists = true, .Values = kFive, .ETag = "e1"}},
       .change = SetChange::Remove, .want = {"a", "b", "c", "d"}, .writes = 1, .error = ""},
      {.name = "add to a missing set", .server = {}, .change = SetChange::Add, .want = {"ours"}, .writes = 1,
       .error = ""},
      {.name = "add beside others", .server = {.Set = {.Exists = true, .Values = {"a"}, .ETag = "e1"}},
       .change = SetChange::Add, .want = {"a", "ours"}, .writes = 1, .error = ""},
      {.name = "already there", .server = {.Set = {.Exists = true, .Values = {"ours"}, .ETag = "e1"}},
       .change = SetChange::Add, .want = {"ours"}, .writes = 0, .error = ""},
      {.name = "gone already", .server = {.Set = {.Exists = true, .Values = {"a"}, .ETag = "e1"}},
       .change = SetChange::Remove, .want = {"a"}, .writes = 0, .error = ""},
      {.name = "412 re-read and retried once",
       .server = {.Set = {.Exists = true, .Values = {"a"}, .ETag = "e1"}, .Conflicts = 1, .ForeignValue = "theirs"},
       .change = SetChange::Add, .want = {"a", "theirs", "ours"}, .writes = 2, .error = ""},
      {.name = "412 twice",
       .server = {.Set = {.Exists = true, .Values = {"a"}, .ETag = "e1"}, .Conflicts = 2, .ForeignValue = "theirs"},
       .change = SetChange::Add, .want = {"a", "theirs", "theirs"}, .writes = 2,
       .error = "testdns: write record set: the record set changed again while it was written"},
      {.name = "incomplete read writes nothing",
       .server = {.Set = {.Exists = true, .Values = kFive, .ETag = "e1"}, .IncompleteRead = true},
       .change = SetChange::Remove, .want = kFive, .writes = 0,
       .error = "testdns: read record set: the listing ended before its last page"},
      {.name = "write that did not take",
       .server = {.Set = {.Exists = true, .Values = kFive, .ETag = "e1"}, .DropWrites = true},
       .change = SetChange::Remove, .want = kFive, .writes = 1,
       .error = "testdns: confirm record set: the value is still in the record set after the write"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetServer server = c.server;
    auto r = RewriteRecordSet(base::Context::Background(), kAPI, server.IO(), "ours", c.change);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(server.Set.Values, c.want);
    EXPECT_EQ(server.Writes, c.writes);
  }
}

class PollJobTest : public ::testing::Test {
 protected:
  // Runs PollJob on its own thread and moves the fake clock on each time it
  // sleeps, until it returns.
  Result<void> Run(std::function<Result<JobStatus>(const base::Context&)> check) {
    std::optional<Result<void>> out;
    std::atomic<bool> finished{false};
    std::thread t([&] {
      out = PollJob(base::Context::Background(), kAPI, clock_, "wait for the change", std::chrono::seconds(2),
                    std::chrono::seconds(10), check);
      finished = true;
    });
    // A sleeper whose deadline lies ahead is the poller's next wait (one
    // that has reached its deadline is about to wake).
    auto asleep = [&] {
      auto d = clock_.EarliestDeadline();
      return clock_.Sleepers() == 1 && d && *d > clock_.Now();
    };
    while (!finished) {
      if (!base::testing::Eventually([&] { return finished || asleep(); }, "the poller sleeps")) break;
      if (!finished) clock_.Advance(std::chrono::seconds(2));
    }
    t.join();
    return std::move(*out);
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(PollJobTest, DoneFailedAndEndlessJobs) {
  const struct {
    std::string_view name;
    std::vector<JobStatus> answers;  // the last repeats
    int want_checks;
    std::string_view error;
  } kCases[] = {
      {.name = "done on the third look", .answers = {{}, {}, {.Done = true}}, .want_checks = 3, .error = ""},
      {.name = "failed job",
       .answers = {{}, {.Done = true, .Failed = true, .Message = "zone is locked by another change"}},
       .want_checks = 2, .error = "testdns: wait for the change: the job failed: zone is locked by another change"},
      {.name = "endless job", .answers = {{}}, .want_checks = 6,
       .error = "testdns: wait for the change: the job is not done after 10s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> checks{0};
    auto r = Run([&](const base::Context&) -> Result<JobStatus> {
      int i = checks++;
      return c.answers[std::min<std::size_t>(static_cast<std::size_t>(i), c.answers.size() - 1)];
    });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(checks, c.want_checks);
  }
}

TEST(DeleteRecordTest, GoneAlreadyCountsAsDeleted) {
  auto server = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = [](httpd::Request& req, httpd::Response& res) {
    res.WriteHeader(req.Path() == "/records/gone" ? 404 : req.Path() == "/records/old" ? 410 :
                    req.Path() == "/records/ok" ? 204 : 500);
  }});
  ASSERT_TRUE(server) << server.error().Message();
  std::string root = "http://" + (*server)->Addr() + "/records/";
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(DeleteRecordByID(ctx, kAPI, root + "ok"));
  EXPECT_TRUE(DeleteRecordByID(ctx, kAPI, root + "gone"));
  EXPECT_TRUE(DeleteRecordByID(ctx, kAPI, root + "old"));
  auto broken = DeleteRecordByID(ctx, kAPI, root + "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("testdns: delete record: HTTP 500")) << broken.error().Message();
}

}  // namespace
}  // namespace quorvane::acme::providers
