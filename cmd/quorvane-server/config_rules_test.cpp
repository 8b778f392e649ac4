// One value, every place that takes it: the config file at load and at the
// server's start, the configuration page and the terminal console give the
// same answer, and a refused value never turns into a default on the way.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/strings.h"
#include "cmd_test_support.h"
#include "config/config.h"
#include "config/settings.h"
#include "console.h"
#include "i18n/message.h"
#include "netproxy/proxy.h"
#include "startup.h"
#include "store/store_testing.h"
#include "tui/model_internal.h"

namespace quorvane::servercmd {
namespace {

// Where a key's value comes in.
enum class Path { Load, Editor, Console, StartUp };

std::string PathName(Path p) {
  switch (p) {
    case Path::Load:
      return "load";
    case Path::Editor:
      return "editor";
    case Path::Console:
      return "console";
    case Path::StartUp:
      return "start-up";
  }
  return "";
}

// The catalogue key of a refusal, or the plain text where there is none
// (the console's own port check).
std::string Refusal(const Error& e) {
  const auto* loc = i18n::AsLocalized(e);
  return loc != nullptr ? loc->Key : e.Message();
}

class ConfigRulesTest : public testing::ProxyCommandTest {
 protected:
  // The answer of one path for key = value: nothing when it is taken, else
  // the refusal.
  std::optional<std::string> Answer(Path path, std::string_view key, std::string_view value) {
    auto parts = base::Split(key, ".");
    std::string line = std::string(parts[0]) + ":\n  " + std::string(parts[1]) + ": " + base::Quote(value) + "\n";
    switch (path) {
      case Path::Load: {
        Write("config.yaml", line);
        auto cfg = config::Load("config.yaml", {});
        return cfg ? std::nullopt : std::optional(Refusal(cfg.error()));
      }
      case Path::Editor: {
        Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
        auto saved = config::SaveSettings("config.yaml", {{std::string(key), std::string(value)}}, {});
        return saved ? std::nullopt : std::optional(Refusal(saved.error()));
      }
      case Path::StartUp: {
        Write("config.yaml", line);
        auto sc = loadServer(proc_, "config.yaml", RunMode::Headless);
        return sc ? std::nullopt : std::optional(Refusal(sc.error()));
      }
      case Path::Console:
        return ConsoleAnswer(key, value);
    }
    return "no such path";
  }

  // The console edits the web port (its port row, then the save) and the
  // proxy address.
  std::optional<std::string> ConsoleAnswer(std::string_view key, std::string_view value) {
    Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
    localListen listen("config.yaml", "127.0.0.1:8443");
    localSettings settings({.cfgPath = "config.yaml", .listen = &listen, .secret = &secret_});
    tui::SettingsUpdate update{.Port = 8443};
    if (key == "proxy.url") {
      update.ProxyURL = std::string(value);
    } else {
      auto port = tui::checkPort(value);
      if (!port) return Refusal(port.error());
      update.Port = *port;
    }
    auto saved = settings.Save(update);
    return saved ? std::nullopt : std::optional(Refusal(saved.error()));
  }

  store::testing::TestDB db_;
  crypto::Cipher cipher_ = store::testing::TestCipher('r');
  store::SettingsRepo repo_{db_.db()};
  proxySecret secret_{repo_, cipher_};
};

constexpr std::string_view kConsolePort = "the port must be a number from 1 to 65535";

TEST_F(ConfigRulesTest, EveryPathGivesTheSameAnswer) {
  const std::vector<Path> kFile = {Path::Load, Path::Editor, Path::StartUp};
  const std::vector<Path> kAll = {Path::Load, Path::Editor, Path::Console, Path::StartUp};
  const struct {
    std::string_view name, key, value;
    std::vector<Path> paths;
    std::optional<std::string> want;          // nothing: taken
    std::optional<std::string> want_console;  // the console's own text, where it differs
  } kCases[] = {
      {.name = "session negative", .key = "auth.session_ttl", .value = "-5m", .paths = kFile,
       .want = "err.cfg.session_ttl"},
      {.name = "session zero", .key = "auth.session_ttl", .value = "0", .paths = kFile, .want = "err.cfg.session_ttl"},
      {.name = "session no duration", .key = "auth.session_ttl", .value = "abc", .paths = kFile,
       .want = "err.cfg.session_ttl_parse"},
      {.name = "session 12h", .key = "auth.session_ttl", .value = "12h", .paths = kFile},
      // The HTTP-01 port is a file key; the console's port row edits the web port by the same rule.
      {.name = "port 0", .key = "server.challenge_http_port", .value = "0", .paths = kAll,
       .want = "err.cfg.challenge_port", .want_console = std::string(kConsolePort)},
      {.name = "port 65536", .key = "server.challenge_http_port", .value = "65536", .paths = kAll,
       .want = "err.cfg.challenge_port", .want_console = std::string(kConsolePort)},
      {.name = "port with plus", .key = "server.challenge_http_port", .value = "+80", .paths = kAll,
       .want = "err.cfg.challenge_port", .want_console = std::string(kConsolePort)},
      {.name = "port minus zero", .key = "server.challenge_http_port", .value = "-0", .paths = kAll,
       .want = "err.cfg.challenge_port", .want_console = std::string(kConsolePort)},
      {.name = "port leading zero", .key = "server.challenge_http_port", .value = "080", .paths = kAll},
      {.name = "port leading blank", .key = "server.challenge_http_port", .value = " 80", .paths = kAll},
      {.name = "port 80", .key = "server.challenge_http_port", .value = "80", .paths = kAll},
      {.name = "port 65535", .key = "server.challenge_http_port", .value = "65535", .paths = kAll},
      // The password goes to the database, the address to the file.
      {.name = "proxy with password", .key = "proxy.url", .value = "http://u:secret@proxy.example:3128",
       .paths = kAll},
  };
  for (const auto& c : kCases) {
    for (Path path : c.paths) {
      SCOPED_TRACE(std::string(c.name) + " via " + PathName(path));
      auto want = path == Path::Console && c.want_console ? c.want_console : c.want;
      EXPECT_EQ(Answer(path, c.key, c.value), want);
    }
  }
}

TEST_F(ConfigRulesTest, AProxyPasswordEndsInTheDatabaseFromEveryForm) {
  const std::string url = "http://u:secret@proxy.example:3128";
  for (Path path : {Path::Editor, Path::Console}) {
    SCOPED_TRACE(PathName(path));
    ASSERT_TRUE(secret_.Save(base::Context::Background(), base::Secret(std::string())));
    std::string password;
    if (path == Path::Editor) {
      Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
      auto saved = config::SaveSettings("config.yaml", {{"proxy.url", url}}, {});
      ASSERT_TRUE(saved) << saved.error().Message();
      password = std::string(saved->ProxyPassword.View());
    } else {
      ASSERT_EQ(ConsoleAnswer("proxy.url", url), std::nullopt);
      password = std::string(secret_.Load(base::Context::Background()).value().View());
    }
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(config::Load("config.yaml", {}).value().Proxy.URL, "http://u@proxy.example:3128");
  }
}

TEST_F(ConfigRulesTest, AnInvalidProxyIsRefusedForTheSameFault) {
  const std::string url = "socks5://proxy.example:1080";
  const std::string fault = netproxy::Validate(url).error().Message();
  for (Path path : {Path::Load, Path::Editor, Path::Console, Path::StartUp}) {
    SCOPED_TRACE(PathName(path));
    std::optional<Error> err;
    if (path == Path::Console) {
      Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
      localListen listen("config.yaml", "127.0.0.1:8443");
      localSettings settings({.cfgPath = "config.yaml", .listen = &listen, .secret = &secret_});
      if (auto saved = settings.Save({.Port = 8443, .ProxyURL = url}); !saved) err = saved.error();
    } else if (path == Path::Editor) {
      Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
      if (auto saved = config::SaveSettings("config.yaml", {{"proxy.url", url}}, {}); !saved) err = saved.error();
    } else {
      Write("config.yaml", "proxy:\n  url: " + base::Quote(url) + "\n");
      if (path == Path::Load) {
        if (auto loaded = config::Load("config.yaml", {}); !loaded) err = loaded.error();
      } else if (auto sc = loadServer(proc_, "config.yaml", RunMode::Headless); !sc) {
        err = sc.error();
      }
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Message().ends_with(fault)) << err->Message();
  }
}

}  // namespace
}  // namespace quorvane::servercmd
