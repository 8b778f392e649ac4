#include "i18n/message.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/timefmt.h"
#include "i18n/catalog.h"

namespace quorvane::i18n {
namespace {

using namespace std::string_literals;

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Catalogs c;
    c.ByLang["en"] = {
        {"msg.list.or", "%s or %s"},
        {"err.dns.missing", "missing %s"},
        {"err.dns.no_answer", "no answer"},
        {"err.test.deploy", "deploy to %s failed: %s"},
        {"err.test.renew", "renewal of %s failed on %s"},
        {"err.test.wrapped", "could not reach %s: %s"},
        {"err.test.count", "%d of %d done"},
        {"err.sys.not_found", "%s"},
        {"err.sys.refused", "%s"},
    };
    c.ByLang["de"] = {
        {"msg.list.or", "%s oder %s"},
        {"err.dns.missing", "es fehlt %s"},
        {"err.dns.no_answer", "keine Antwort"},
        {"err.test.deploy", "Bereitstellung auf %s fehlgeschlagen: %s"},
        {"err.test.renew", "Erneuerung von %[1]s am %[2]s fehlgeschlagen"},
        {"err.test.wrapped", "%[1]s nicht erreichbar: %[2]s"},
        {"err.test.count", "%d von %d erledigt"},
        {"err.sys.not_found", "Datei oder Ordner nicht gefunden (%s)"},
        {"err.sys.refused", "Verbindung abgelehnt (%s)"},
        {"err.test.only_de", "nur deutsch"},
    };
    ReplaceCatalogsForTest(std::move(c));
  }
};

TEST_F(MessageTest, EncodeForms) {
  EXPECT_EQ(Text({Raw("no answer")}).Encode(), R"([{"a":["no answer"]}])");
  EXPECT_EQ(TextOf("err.dns.no_answer").Encode(), R"([{"k":"err.dns.no_answer"}])");
  EXPECT_EQ(Text().Encode(), "");
  EXPECT_EQ(Text({Msg{}}).Encode(), "[{}]");
  EXPECT_EQ(TextOf("err.dns.missing", OrList({"A", "B"})).Encode(),
            R"([{"k":"err.dns.missing","a":["\u0000or:A\u0000B"]}])");
  // HTML-safe escapes, separators, invalid bytes, non-ASCII kept.
  EXPECT_EQ(Text({Raw("<a href=\"x\">&</a>\n\x01\xE2\x80\xA8\xE2\x80\xA9ü\xff")}).Encode(),
            "[{\"a\":[\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\n\\u0001\\u2028\\u2029ü\xEF\xBF\xBD\"]}]");
}

TEST_F(MessageTest, EncodeDecodeRoundTrip) {
  Text t = TextOf("err.test.deploy", "web\\1", "a\"b").AddRaw("tail <x>").Add("err.dns.missing", OrList({"A", "B", "C"}));
  Text back = DecodeText(t.Encode());
  EXPECT_EQ(back, t);
}

TEST_F(MessageTest, DecodeHostileGivesEmpty) {
  const struct {
    std::string_view name, in;
    bool want_empty;
  } kCases[] = {
      {.name = "empty", .in = "", .want_empty = true},
      {.name = "plain words", .in = "connection refused", .want_empty = true},
      {.name = "object", .in = R"({"k":"a"})", .want_empty = true},
      {.name = "array of strings", .in = R"(["a"])", .want_empty = true},
      {.name = "key not text", .in = R"([{"k":1}])", .want_empty = true},
      {.name = "args not list", .in = R"([{"k":"a","a":"x"}])", .want_empty = true},
      {.name = "arg not text", .in = R"([{"a":[1]}])", .want_empty = true},
      {.name = "one bad of two", .in = R"([{"k":"a"},{"k":2}])", .want_empty = true},
      {.name = "truncated", .in = R"([{"k":"a")", .want_empty = true},
      {.name = "deep nesting", .in = std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["), .want_empty = true},
      {.name = "extra members ignored", .in = R"([{"k":"a","x":{"y":1}}])", .want_empty = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeText(c.in).Empty(), c.want_empty);
  }
  std::string deep(100000, '[');
  EXPECT_TRUE(DecodeText(deep).Empty());
}

TEST_F(MessageTest, RenderingInLanguages) {
  Text two = TextOf("err.dns.missing", OrList({"A", "B"}));
  EXPECT_EQ(two.In("en"), "missing A or B");
  EXPECT_EQ(two.In("de"), "es fehlt A oder B");
  EXPECT_EQ(TextOf("err.dns.missing", OrList({"A", "B", "C"})).In("en"), "missing A or B or C");
  EXPECT_EQ(TextOf("err.dns.missing", OrList({"A"})).In("en"), "missing A");
  // Alternatives are text, never a pattern; a long list renders in one pass.
  EXPECT_EQ(TextOf("err.dns.missing", OrList({"a%s", "%%b", "\x01" "1\x01"})).In("de"),
            "es fehlt a%s oder %%b oder \x01" "1\x01");
  std::vector<std::string> many(50000, "name.example.test");
  std::string rendered = TextOf("err.dns.missing", OrList(many)).In("en");
  EXPECT_EQ(rendered.size(), std::string("missing ").size() + 50000 * 17 + 49999 * 4);
  EXPECT_TRUE(rendered.ends_with("name.example.test or name.example.test"));
  Text nested = TextOf("err.test.wrapped", "dns1", MsgArg("err.dns.no_answer"));
  EXPECT_EQ(nested.In("de"), "dns1 nicht erreichbar: keine Antwort");
  EXPECT_EQ(Text({Raw("a"), Raw("b")}).In("en"), "a; b");
  EXPECT_EQ(Text({Msg{"", {"two", "words"}}}).String(), "two words");
  // A bad nested message renders empty; a bad date renders its rest.
  EXPECT_EQ(TextOf("err.dns.missing", "\0m:[broken"s).In("en"), "missing ");
  EXPECT_EQ(TextOf("err.dns.missing", "\0d:yesterday"s).In("en"), "missing yesterday");
}

TEST_F(MessageTest, DateArgumentUsesLocalZone) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto t = base::ParseRFC3339("2026-01-10T23:30:00Z").value();
  EXPECT_EQ(TextOf("err.dns.missing", DateArg(t)).In("de"), "es fehlt 11.01.2026");
  EXPECT_EQ(TextOf("err.dns.missing", TimeArg(t)).In("en"), "missing 2026-01-11 00:30");
  EXPECT_EQ(DateArg(t), "\0d:2026-01-10T23:30:00Z"s);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(MessageTest, Known) {
  EXPECT_TRUE(TextOf("err.dns.no_answer").Known());
  EXPECT_FALSE(TextOf("err.test.only_de").Known());
  EXPECT_FALSE(Text().Known());
  EXPECT_TRUE(Text({Raw("x")}).Known());
  EXPECT_FALSE(TextOf("err.test.wrapped", "h", MsgArg("err.test.only_de")).Known());
  EXPECT_FALSE(TextOf("err.test.wrapped", "h", "\0m:garbage"s).Known());
}

TEST_F(MessageTest, Matches) {
  auto t = base::ParseRFC3339("2026-01-10T10:00:00Z").value();
  Text dated = TextOf("err.test.renew", "a.example", DateArg(t));
  EXPECT_TRUE(dated.Matches("renewal of a.example failed on 2020-02-02"));
  EXPECT_TRUE(dated.Matches("renewal of a.example failed on "));
  EXPECT_FALSE(dated.Matches("renewal of b.example failed on 2020-02-02"));
  Text plain = TextOf("err.test.deploy", "web", "refused");
  EXPECT_TRUE(plain.Matches("deploy to web failed: refused"));
  EXPECT_FALSE(plain.Matches("deploy to web failed: refused "));
  Text mid = TextOf("err.test.count", 1, 2).AddMsg(M("err.test.renew", DateArg(t), "x"));
  EXPECT_TRUE(mid.Matches("1 of 2 done; renewal of 31.12.1999 failed on x"));
  EXPECT_FALSE(mid.Matches("1 of 2 done; renewal of failed on y"));
}

TEST_F(MessageTest, Localize) {
  Text t = TextOf("err.test.deploy", "web", "refused");
  std::string enc = t.Encode();
  EXPECT_EQ(Localize("de", enc, "deploy to web failed: refused"), "Bereitstellung auf web fehlgeschlagen: refused");
  // The stored English text no longer matches: show what was stored.
  EXPECT_EQ(Localize("de", enc, "deploy to web failed: timeout"), "deploy to web failed: timeout");
  EXPECT_EQ(Localize("de", "", "old text"), "old text");
  EXPECT_EQ(Localize("de", "[garbage", "old text"), "old text");
  EXPECT_EQ(Localize("de", TextOf("err.unknown.key").Encode(), "err.unknown.key"), "err.unknown.key");

  EXPECT_EQ(LocalizeStored("de", "plain words"), "plain words");
  EXPECT_EQ(LocalizeStored("de", enc), "Bereitstellung auf web fehlgeschlagen: refused");
  std::string unknown = TextOf("err.unknown.key").Encode();
  EXPECT_EQ(LocalizeStored("de", unknown), unknown);
  EXPECT_EQ(LocalizeStored("de", ""), "");
}

TEST_F(MessageTest, LocalisableErrors) {
  Error e = E("err.dns.no_answer");
  EXPECT_EQ(e.Message(), "no answer");
  EXPECT_EQ(ErrorIn("de", e), "keine Antwort");
  ASSERT_NE(AsLocalized(e), nullptr);
  EXPECT_EQ(AsLocalized(e)->Key, "err.dns.no_answer");

  // The cause renders as the last argument, in the viewer's language when it is localisable.
  Error w = Wrap(E("err.dns.no_answer"), "err.test.wrapped", "dns1");
  EXPECT_EQ(w.Message(), "could not reach dns1: no answer");
  EXPECT_EQ(ErrorIn("de", w), "dns1 nicht erreichbar: keine Antwort");
  EXPECT_EQ(ErrorText(w).Encode(),
            R"([{"k":"err.test.wrapped","a":["dns1","\u0000m:[{\"k\":\"err.dns.no_answer\"}]"]}])");
  EXPECT_EQ(ErrorText(w).In("de"), "dns1 nicht erreichbar: keine Antwort");

  // A plain cause stays in its own words.
  Error p = Wrap(Error("connection refused"), "err.test.wrapped", "dns1");
  EXPECT_EQ(ErrorIn("de", p), "dns1 nicht erreichbar: connection refused");
}

TEST_F(MessageTest, ContextAroundLocalisedError) {
  Error inner = E("err.test.deploy", "web", "refused");
  Error outer = quorvane::Wrap("run task 7", inner);
  EXPECT_EQ(ErrorIn("de", outer), "run task 7: Bereitstellung auf web fehlgeschlagen: refused");
  EXPECT_EQ(ErrorText(outer).Encode(), R"([{"k":"err.test.deploy","a":["web","refused"]}])");
  EXPECT_EQ(ErrorIn("en", nullptr), "");
  EXPECT_EQ(ErrorIn("de", Error("plain")), "plain");
  EXPECT_TRUE(ErrorText(Error("plain")).Empty());

  // An error argument with extra context words is stored as plain text.
  Error with_context = quorvane::Wrap("deploy", E("err.dns.no_answer"));
  Msg m = M("err.test.wrapped", "h", with_context);
  EXPECT_EQ(m.Args[1], "deploy: no answer");
  // One without extra words becomes a nested message.
  Msg n = M("err.test.wrapped", "h", E("err.dns.no_answer"));
  EXPECT_EQ(n.Args[1], "\0m:[{\"k\":\"err.dns.no_answer\"}]"s);
  EXPECT_EQ(n.In("de"), "h nicht erreichbar: keine Antwort");
}

// What the system reports of a missing file or a refused connection reads in
// the page's language, the system's words kept as the detail; in English
// only the system's words, as before.
TEST_F(MessageTest, KnownSystemCausesInThePagesLanguage) {
  const Error missing = base::SystemError("open \"/etc/x.pem\"", ENOENT);
  const Error refused = Error("connect 127.0.0.1:9: connection refused").Tag(base::ErrConnRefused);
  const struct {
    std::string_view name;
    Error err;
    std::string de;
  } kCases[] = {
      {.name = "the cause alone", .err = missing,
       .de = "Datei oder Ordner nicht gefunden (open \"/etc/x.pem\": no such file or directory)"},
      {.name = "behind context words", .err = quorvane::Wrap("read certificate", missing),
       .de = "read certificate: Datei oder Ordner nicht gefunden (open \"/etc/x.pem\": no such file or directory)"},
      {.name = "as the cause of a localised error", .err = E("err.test.deploy", "web", missing),
       .de = "Bereitstellung auf web fehlgeschlagen: Datei oder Ordner nicht gefunden (open \"/etc/x.pem\": no such "
             "file or directory)"},
      {.name = "a refused connection", .err = refused,
       .de = "Verbindung abgelehnt (connect 127.0.0.1:9: connection refused)"},
      {.name = "another errno stays the system's", .err = base::SystemError("open \"/x\"", EACCES),
       .de = "open \"/x\": permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorIn("de", c.err), c.de);
    EXPECT_EQ(ErrorIn("en", c.err), c.err.Message());
    // Stored as a message, it reads the same later.
    if (Text stored = ErrorText(c.err); !stored.Empty()) {
      EXPECT_EQ(stored.In("en"), ErrorText(c.err).In("en"));
      EXPECT_NE(stored.In("de").find(c.name == "a refused connection" ? "Verbindung" : "nicht"), std::string::npos)
          << stored.In("de");
    }
  }
}

TEST_F(MessageTest, ErrorArgumentsOfOtherKinds) {
  Error e = E("err.test.count", 3, std::uint64_t{4});
  EXPECT_EQ(e.Message(), "3 of 4 done");
  EXPECT_EQ(ErrorText(e).Encode(), R"([{"k":"err.test.count","a":["3","4"]}])");
  Error missing = E("err.test.count", 3);
  EXPECT_EQ(missing.Message(), "3 of %!d(MISSING) done");
  Error nil = E("err.dns.missing", nullptr);
  EXPECT_EQ(nil.Message(), "missing <nil>");
}

}  // namespace
}  // namespace quorvane::i18n
