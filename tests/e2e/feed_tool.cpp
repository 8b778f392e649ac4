// quorvane_e2e_feed: the release feed of the feed-test server for the
// browser tests, on the self-update integration test's set-up.
//   run CMD...       makes the test CA in a temporary folder and runs CMD in
//                    a network and mount namespace of its own (loopback
//                    only, that CA as the system's bundle, a unit folder of
//                    the run's own, no container marker); prints what CMD
//                    printed and exits 1 when it failed.
//   programs DIR     inside: the feed-test server as three versions in DIR;
//                    prints "v1 X", "v2 Y" and "v3 Z".
//   feed DIR         inside: nginx serving the feed on localhost:8443 from
//                    the programs in DIR; prints "ready", then answers each
//                    line "publish VERSION [NEXT_MAJOR]" of its standard
//                    input with "ok" or "error TEXT", and stops the feed
//                    when the input closes.
// Inside the namespace the folder of the run is in QV_SELFUPDATE_E2E_DIR:
// its server.crt and server.key (for localhost) are the CA's.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "e2e.h"

namespace {

namespace e2e = quorvane::selfupdate::e2e;

int fail(std::string_view what, const quorvane::Error& err) {
  std::fprintf(stderr, "quorvane_e2e_feed %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.Message().c_str());
  return 1;
}

int run(const std::vector<std::string>& cmd) {
  if (auto why = e2e::CannotRun(); !why.empty()) {
    std::fprintf(stderr, "quorvane_e2e_feed run: %s\n", why.c_str());
    return 1;
  }
  auto dir = quorvane::base::TempDir::Make("e2e-feed");
  if (!dir) return fail("run", dir.error());
  if (auto made = e2e::MakeTrust(dir->Path()); !made) return fail("run", made.error());
  std::vector<std::string> args = {"inside"};
  args.insert(args.end(), cmd.begin(), cmd.end());
  auto out = e2e::RunInNamespace(dir->Path(), args);
  if (!out) return fail("run", out.error());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

int inside(const std::vector<std::string>& cmd) {
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::perror("quorvane_e2e_feed inside: exec");
  return 127;
}

int programs(const std::string& dir) {
  auto p = e2e::Programs::Make(dir);
  if (!p) return fail("programs", p.error());
  std::printf("v1 %s\nv2 %s\nv3 %s\n", p->V1.c_str(), p->V2.c_str(), p->V3.c_str());
  return 0;
}

int feed(const std::string& dir) {
  auto at = e2e::NamespaceDir();
  if (!at) {
    std::fprintf(stderr, "quorvane_e2e_feed feed: runs only inside \"run\"\n");
    return 1;
  }
  auto f = e2e::Feed::Start(*at);
  if (!f) return fail("feed", f.error());
  const e2e::Programs programs{.Dir = dir};
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<std::string> words;
    for (std::size_t from = 0; from <= line.size();) {
      std::size_t blank = line.find(' ', from);
      if (blank == std::string::npos) blank = line.size();
      if (blank > from) words.push_back(line.substr(from, blank - from));
      from = blank + 1;
    }
    if (words.size() < 2 || words.size() > 3 || words[0] != "publish") {
      std::cout << "error unknown command" << std::endl;
      continue;
    }
    auto published = (*f)->Publish(programs, words[1], words.size() == 3 ? words[2] : "");
    std::cout << (published ? std::string("ok") : "error " + published.error().Message()) << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc > 1 ? argv[1] : "";
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  if (which == "run" && !rest.empty()) return run(rest);
  if (which == "inside" && !rest.empty()) return inside(rest);
  if (which == "programs" && rest.size() == 1) return programs(rest[0]);
  if (which == "feed" && rest.size() == 1) return feed(rest[0]);
  std::fprintf(stderr, "usage: quorvane_e2e_feed run CMD... | programs DIR | feed DIR\n");
  return 2;
}
