#pragma once

// The web interface of a server under test as curl sees it from this side:
// single probes, and a signed-in browser with a cookie jar.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "peers/peer.h"

namespace quorvane::testing {

struct Answer {
  int Status = 0;
  std::string Body;
};

// curl's output of a run with -w "\n%{http_code}": the body and the status.
inline Answer SplitAnswer(const std::string& out) {
  const std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {.Status = std::atoi(out.c_str() + nl + 1), .Body = out.substr(0, nl)};
}

// One GET; -k: the agent port's certificate comes from the server's own
// agent CA. Status 0 when nothing answers.
inline Answer Probe(const std::string& url) {
  auto out = peers::RunTool({"curl", "-sk", "--max-time", "10", "-w", "\n%{http_code}", url});
  return out ? SplitAnswer(*out) : Answer{};
}

// The value of the first hidden csrf_token field of a page.
inline std::string FormToken(const std::string& page) {
  const std::string field = "name=\"csrf_token\" value=\"";
  const std::size_t at = page.find(field);
  if (at == std::string::npos) return "";
  const std::size_t from = at + field.size();
  return page.substr(from, page.find('"', from) - from);
}

// A signed-in browser of the web interface: curl with a cookie jar.
class WebClient {
 public:
  WebClient(std::string base, std::filesystem::path jar) : base_(std::move(base)), jar_(std::move(jar)) {}

  Answer Get(const std::string& path) const { return Send(path, {}); }
  Answer Post(const std::string& path, const std::string& form) const { return Send(path, {"--data", form}); }

  // Signs in with the login page's form and returns the session's form token.
  std::string SignIn(const std::string& user, const std::string& password) const {
    const std::string login_token = FormToken(Get("/login").Body);
    EXPECT_FALSE(login_token.empty());
    Answer signed_in = Post("/login", "csrf_token=" + login_token + "&username=" + user + "&password=" + password);
    EXPECT_EQ(signed_in.Status, 303) << signed_in.Body;
    return FormToken(Get("/settings/config").Body);
  }

 private:
  Answer Send(const std::string& path, std::vector<std::string> more) const {
    std::vector<std::string> args = {"curl", "-s", "--max-time", "10", "-b", jar_.string(), "-c", jar_.string(),
                                      "-w", "\n%{http_code}"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(base_ + path);
    auto out = peers::RunTool(args);
    EXPECT_TRUE(out) << path << ": " << out.error().Message();
    return out ? SplitAnswer(*out) : Answer{};
  }

  std::string base_;
  std::filesystem::path jar_;
};

}  // namespace quorvane::testing
