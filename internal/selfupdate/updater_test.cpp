#include "selfupdate/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "httpd/pki_testing.h"
#include "httpd/server.h"
#include "peers/nginx.h"
#include "selfupdate/feed_test_support.h"
#include "updatesig/updatesig_testing.h"
#include "version/version.h"

namespace quorvane::selfupdate {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SHA256Hex;
using testing::VersionScript;
using testing::WriteChannel;
using json = nlohmann::json;

json ManifestOf(std::string_view version, json binaries = json::object()) {
  return json{{"version", version}, {"binaries", std::move(binaries)}};
}

// nginx serves the feed from files; the in-process server answers what a
// broken feed or network would.
class UpdaterTest : public testing::FeedTest {
 protected:
  Updater Make(std::string base, std::chrono::nanoseconds timeout = std::chrono::seconds(60)) const {
    return Updater({.FeedBase = std::move(base),
                    .Trust = signer_->Trust(),
                    .Client = {.Timeout = timeout, .CAPEM = base::ReadFile(pki_->CACert).value(), .Proxy = httpc::Proxy{}},
                    .Program = program_,
                    .Clock = &clock_});
  }
  Updater Nginx() const { return Make(NginxBase() + "/"); }

  // The paths nginx was asked for below this case's feed. nginx logs a
  // request only after its answer went out, so a client may read the log
  // before the last line is there: a marker request is sent, and its one
  // worker has logged every earlier request once the marker's line is in.
  std::vector<std::string> Requested() const {
    const std::string mark = ".log-mark";
    auto sent = httpc::Do(ctx_, {.URL = "http://127.0.0.1:" + std::to_string(nginx_->HTTPPort()) + feed_ + "/" + mark});
    EXPECT_TRUE(sent) << sent.error().Message();
    std::vector<std::string> out;
    for (int tries = 0; tries < 1000; tries++) {
      out.clear();
      bool marked = false;
      auto log = base::ReadFile(nginx_->Dir() / "logs" / "access.log").value();
      for (auto line : base::Split(log, "\n")) {
        auto get = line.find("\"GET " + feed_ + "/");
        if (get == std::string_view::npos) continue;
        auto rest = line.substr(get + 6 + feed_.size());
        auto path = rest.substr(0, rest.find(' '));
        if (path == mark) {
          marked = true;
        } else {
          out.emplace_back(path);
        }
      }
      if (marked) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nginx never logged the marker request";
    return out;
  }

  base::Context ctx_ = base::Context::Background();
};

TEST_F(UpdaterTest, ChannelsOfRunningVersions) {
  Updater u = Make("https://feed.example/update/quorvane/");
  EXPECT_EQ(u.FeedURL(), "https://feed.example/update/quorvane");
  EXPECT_EQ(u.ChannelURL("v1.0.15.195"), "https://feed.example/update/quorvane");
  EXPECT_EQ(u.ChannelURL("3.1.0"), "https://feed.example/update/quorvane/v3");
  EXPECT_EQ(u.ChannelURL("dev"), "https://feed.example/update/quorvane");
  EXPECT_TRUE(u.Enabled());
  EXPECT_EQ(Updater({.Program = program_}).ChannelURL("3.1.0"), "");
  EXPECT_FALSE(Updater({.FeedBase = "https://feed.example/update/quorvane"}).Enabled());
  auto unconfigured = Updater({.FeedBase = "https://feed.example/update/quorvane"}).Check(ctx_, "v1.0.0.1");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().Message(), "self-update is not configured");
}

TEST_F(UpdaterTest, CheckLooksAheadToTheHighestNewerMajorAndRaisesTheFloor) {
  WriteChannel(FeedDir(), *signer_, ManifestOf("v1.2.0.7"), 2);
  WriteChannel(FeedDir("v2"), *signer_, ManifestOf("v2.0.0.1"), 3);
  WriteChannel(FeedDir("v3"), *signer_, ManifestOf("v3.1.0.4"), 5);
  auto release = Nginx().Check(ctx_, "v1.0.0.1");
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_TRUE(release->Available);
  EXPECT_FALSE(release->MajorMismatch);
  EXPECT_EQ(release->Manifest.Version, "v1.2.0.7");
  ASSERT_TRUE(release->Next);
  EXPECT_EQ(release->Next->Version, "v3.1.0.4");
  EXPECT_EQ(release->Signed.Raw, base::ReadFile(FeedDir() / "latest.json").value());
  EXPECT_EQ(release->Signed.Bundle, base::ReadFile(FeedDir() / "latest.json.casig").value());
  EXPECT_EQ(updatesig::ReadFloor(program_.string() + ".update-crl"), 5);
  EXPECT_EQ(Requested(), (std::vector<std::string>{"latest.json", "latest.json.casig", "v2/latest.json",
                                                   "v2/latest.json.casig", "v3/latest.json", "v3/latest.json.casig",
                                                   "v4/latest.json"}));
}

TEST_F(UpdaterTest, LookAheadStopsAtTheFirstMissingChannelAndFailsSilently) {
  WriteChannel(FeedDir(), *signer_, ManifestOf("v1.0.0.1"));
  WriteChannel(FeedDir("v3"), *signer_, ManifestOf("v3.0.0.1"));
  auto release = Nginx().Check(ctx_, "v1.0.0.1");
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_FALSE(release->Available);
  EXPECT_FALSE(release->Next);
  EXPECT_EQ(Requested(), (std::vector<std::string>{"latest.json", "latest.json.casig", "v2/latest.json"}));

  // A v2 whose signature fails is "not found" too, and no newer v2 is offered.
  WriteChannel(FeedDir("v2"), *signer_, ManifestOf("v2.0.0.1"));
  ASSERT_TRUE(base::WriteFileAtomic(FeedDir("v2") / "latest.json", ManifestOf("v2.0.0.2").dump(),
                                    base::FileMode::Public));
  release = Nginx().Check(ctx_, "v1.0.0.1");
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_FALSE(release->Next);
}

TEST_F(UpdaterTest, AManifestOfAnotherMajorIsAMismatch) {
  json m = ManifestOf("v1.9.0.1");
  m["major"] = 2;
  WriteChannel(FeedDir(), *signer_, m);
  auto release = Nginx().Check(ctx_, "v1.0.0.1");
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_TRUE(release->MajorMismatch);
  EXPECT_FALSE(release->Available);
}

TEST_F(UpdaterTest, FeedFailures) {
  const std::string base = NginxBase();
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    std::string want;  // the whole error text, or its start when want_prefix
    bool prefix = false;
  } kCases[] = {
      {.name = "no manifest", .arrange = [] {}, .want = "GET " + base + "/latest.json: 404 Not Found"},
      {.name = "no signature",
       .arrange = [&] { ASSERT_TRUE(base::WriteFileAtomic(FeedDir() / "latest.json", "{}", base::FileMode::Public)); },
       .want = "fetch signature: GET " + base + "/latest.json.casig: 404 Not Found"},
      {.name = "changed manifest",
       .arrange =
           [&] {
             WriteChannel(FeedDir(), *signer_, ManifestOf("v1.2.0.1"));
             ASSERT_TRUE(base::WriteFileAtomic(FeedDir() / "latest.json", ManifestOf("v9.0.0.1").dump(),
                                               base::FileMode::Public));
           },
       .want = "release manifest signature is invalid: signature does not verify"},
      {.name = "signed text that is no manifest",
       .arrange =
           [&] {
             ASSERT_TRUE(base::WriteFileAtomic(FeedDir() / "latest.json", "[1]", base::FileMode::Public));
             ASSERT_TRUE(base::WriteFileAtomic(FeedDir() / "latest.json.casig", signer_->Sign("[1]"),
                                               base::FileMode::Public));
           },
       .want = "decode manifest: ",
       .prefix = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(FeedDir());
    std::filesystem::create_directories(FeedDir());
    c.arrange();
    auto r = Nginx().Check(ctx_, "v1.0.0.1");
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Answers of a broken feed. Each connection gets its request read, then
// whatever the case writes; the server never reads a second request.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd, const std::string& request)> answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(listener_.FD(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        answer_(c, req);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    listener_.Close();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/update/quorvane"; }

  // Writes text; false once the client has gone.
  static bool Send(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  std::function<void(int, const std::string&)> answer_;
  testing::LoopbackListener listener_;
  std::thread thread_;
};

TEST_F(UpdaterTest, BrokenAnswers) {
  const std::string big(1u << 20, 'x');
  const struct {
    std::string_view name;
    std::function<void(int, const std::string&)> answer;
    std::string want;  // a part of the error text
    const Sentinel* kind = nullptr;
  } kCases[] = {
      {.name = "server error",
       .answer = [](int fd, const std::string&) { RawServer::Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"); },
       .want = "/update/quorvane/latest.json: 500 Internal Server Error"},
      {.name = "not modified, though nothing conditional was asked",
       .answer = [](int fd, const std::string&) { RawServer::Send(fd, "HTTP/1.1 304 Not Modified\r\n\r\n"); },
       .want = "/update/quorvane/latest.json: 304 Not Modified"},
      {.name = "redirect loop",
       .answer =
           [](int fd, const std::string&) {
             RawServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: /update/quorvane/latest.json\r\nContent-Length: 0\r\n\r\n");
           },
       .want = "redirects",
       .kind = &httpc::ErrTooManyRedirects},
      {.name = "body stops early",
       .answer = [](int fd, const std::string&) { RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":"); },
       .want = "/update/quorvane/latest.json: "},
      // Read only up to the limit, then cut like any long answer.
      {.name = "body never ends",
       .answer =
           [&](int fd, const std::string&) {
             RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
             while (RawServer::Send(fd, big)) {
             }
           },
       .want = "release manifest signature is invalid: "},
      {.name = "128 MiB and one byte: cut, then the signature fails",
       .answer =
           [&](int fd, const std::string& request) {
             if (request.starts_with("GET /update/quorvane/latest.json.casig ")) {
               std::string bundle = signer_->Sign("another manifest");
               RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle.size()) +
                                       "\r\n\r\n" + bundle);
               return;
             }
             if (!RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxFeedBytes + 1) +
                                          "\r\n\r\n")) {
               return;
             }
             for (std::size_t sent = 0; sent < kMaxFeedBytes; sent += big.size()) {
               if (!RawServer::Send(fd, big)) return;
             }
             RawServer::Send(fd, "y");
           },
       .want = "release manifest signature is invalid: signature does not verify"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    auto r = Make(server.Base(), std::chrono::seconds(3)).Check(ctx_, "v1.0.0.1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    if (c.kind != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().Message();
    }
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("fetch signature")));
  }
}

TEST_F(UpdaterTest, FetchResolvesChecksAndRefusesOtherSchemes) {
  const std::string x = "program bytes";
  std::filesystem::create_directories(FeedDir("v3") / "bin");
  ASSERT_TRUE(base::WriteFileAtomic(FeedDir("v3") / "bin" / "x", x, base::FileMode::Public));
  json m = ManifestOf("v3.0.0.1");
  auto entry = [](std::string url, std::string sha) { return json{{"url", url}, {"sha256", sha}}; };
  auto& b = m["binaries"];
  b["linux/amd64/rel"] = entry("bin/x", SHA256Hex(x));
  b["linux/amd64/slash"] = entry("/bin/x", base::ToUpperASCII(SHA256Hex(x)));
  b["linux/amd64/abs"] = entry(NginxBase() + "/v3/bin/x", SHA256Hex(x));
  b["linux/amd64/bad"] = entry("bin/x", SHA256Hex("other"));
  b["linux/amd64/dots"] = entry("../../x", SHA256Hex(x));
  b["linux/amd64/file"] = entry("file:///etc/passwd", SHA256Hex(x));
  auto manifest = DecodeManifest(m.dump()).value();
  Updater u = Nginx();
  for (auto name : {"rel", "slash", "abs"}) {
    SCOPED_TRACE(name);
    auto got = u.Fetch(ctx_, "linux", "amd64", name, manifest);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, x);
  }
  auto bad = u.Fetch(ctx_, "linux", "amd64", "bad", manifest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "checksum mismatch: expected " + SHA256Hex("other") + ", got " + SHA256Hex(x));
  auto missing = u.Fetch(ctx_, "windows", "amd64", "rel", manifest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no binary for windows/amd64/rel in release v3.0.0.1");
  for (auto name : {"dots", "file"}) {
    SCOPED_TRACE(name);
    auto r = u.Fetch(ctx_, "linux", "amd64", name, manifest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("download binary: "));
  }
}

TEST_F(UpdaterTest, ApplyInstallsTheProgramOfThisBuildsOwnSystem) {
  const std::string mine = VersionScript("v1.1.0.2", "this system");
  const std::string other = VersionScript("v1.1.0.2", "another system");
  std::filesystem::create_directories(FeedDir("bin"));
  ASSERT_TRUE(base::WriteFileAtomic(FeedDir("bin") / "mine", mine, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(FeedDir("bin") / "other", other, base::FileMode::Public));
  const std::string own = std::string(version::OS()) + "/" + std::string(version::Arch()) + "/quorvane-server";
  const std::string foreign = version::OS() == "windows" ? "linux/amd64/quorvane-server" : "windows/amd64/quorvane-server";
  json m = ManifestOf("v1.1.0.2");
  m["binaries"][own] = json{{"url", "bin/mine"}, {"sha256", SHA256Hex(mine)}};
  m["binaries"][foreign] = json{{"url", "bin/other"}, {"sha256", SHA256Hex(other)}};
  const std::string old = base::ReadFile(program_).value();
  ASSERT_TRUE(Nginx().Apply(ctx_, "quorvane-server", DecodeManifest(m.dump()).value(), "v1.0.0.1"));
  EXPECT_EQ(base::ReadFile(program_).value(), mine);
  EXPECT_EQ(base::ReadFile(program_.string() + ".bak").value(), old);

  auto unknown = Updater({.FeedBase = NginxBase(), .Trust = signer_->Trust()})
                     .Apply(ctx_, "quorvane-server", DecodeManifest(ManifestOf("v1.1.0.2").dump()).value(), "v1.0.0.1");
  ASSERT_FALSE(unknown);
}

}  // namespace
}  // namespace quorvane::selfupdate
