#include "crlserver/service_testing.h"
#include "httpd/response.h"
#include "netdiag/errors.h"

namespace quorvane::crlserver {
namespace {

// What the peer at the published address answers.
enum class PeerAnswer { List, NotFound, Garbage, TooLarge, Redirect, RedirectLoop };

class CheckTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // First by name, without a list: passed over.
    store::LocalCA first{.Name = "A Offline", .Purpose = "any", .CertificatePEM = "x", .Imported = true};
    ASSERT_TRUE(cas_.Create(ctx_, first).has_value());
    root_ = Root("B Root");
  }

  // A server at the published address that answers as told.
  void StartPeer() {
    auto srv = httpd::Server::Listen(
        {.Addr = "127.0.0.1:" + std::to_string(peer_port_), .Handler = [this](httpd::Request& req, httpd::Response& res) {
           PeerAnswer answer;
           {
             base::MutexLock lock(peer_mu_);
             answer = answer_;
             peer_paths_.push_back(req.Path());
           }
           switch (answer) {
             case PeerAnswer::List:
               res.Write(List(root_).DER);
               break;
             case PeerAnswer::NotFound:
               httpd::NotFound(res);
               break;
             case PeerAnswer::Garbage:
               res.Write("<html>not a list</html>");
               break;
             case PeerAnswer::TooLarge:
               res.Write(std::string(kCheckMaxBytes + (1u << 20), '\x30'));
               break;
             case PeerAnswer::Redirect:
               if (req.Path() == "/moved") {
                 res.Write(List(root_).DER);
               } else {
                 httpd::Redirect(req, res, "/moved", 302);
               }
               break;
             case PeerAnswer::RedirectLoop:
               httpd::Redirect(req, res, req.Path(), 302);
               break;
           }
         }});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    peer_ = std::move(*srv);
  }
  void Answer(PeerAnswer a) {
    base::MutexLock lock(peer_mu_);
    answer_ = a;
  }
  std::string PeerURL() const { return "http://127.0.0.1:" + std::to_string(peer_port_); }

  store::LocalCA root_;
  int peer_port_ = peers::FreePort();
  base::Mutex peer_mu_;
  PeerAnswer answer_ QV_GUARDED_BY(peer_mu_) = PeerAnswer::List;
  std::vector<std::string> peer_paths_ QV_GUARDED_BY(peer_mu_);
  std::unique_ptr<httpd::Server> peer_;
};

TEST_F(CheckTest, WithoutASignedListNoRequestIsMade) {
  StartPeer();
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, {.Enabled = false, .BaseURL = PeerURL(), .Port = peer_port_}).has_value());
  CheckResult r = svc.Check(ctx_);
  EXPECT_EQ(KeyOf(r.Err), "err.crl.check_none");
  EXPECT_EQ(r.URL, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.At, clock_.Now());
  base::MutexLock lock(peer_mu_);
  EXPECT_TRUE(peer_paths_.empty());
}

TEST_F(CheckTest, WithoutBaseURLNoRequestIsMade) {
  ASSERT_TRUE(issuer_.SignCRL(ctx_, root_.ID).has_value());
  Service& svc = Make();
  CheckResult r = svc.Check(ctx_);
  EXPECT_EQ(KeyOf(r.Err), "err.crl.check_none");
  EXPECT_EQ(r.URL, "");
}

TEST_F(CheckTest, JudgesWhatThePublishedAddressAnswers) {
  ASSERT_TRUE(issuer_.SignCRL(ctx_, root_.ID).has_value());
  const std::size_t list_size = List(root_).DER.size();
  StartPeer();
  // The 16 MiB answer may take long on a loaded machine; what is judged is
  // the answer, so the limit is far away.
  Options o = Opts();
  o.CheckTimeoutForTest = std::chrono::minutes(5);
  Service& svc = Make(std::move(o));
  // Checked whether or not the service is on.
  ASSERT_TRUE(svc.Save(ctx_, {.Enabled = false, .BaseURL = PeerURL(), .Port = peer_port_}).has_value());

  const struct {
    std::string_view name;
    PeerAnswer answer;
    int status;
    std::size_t size;
    std::string key;  // empty: no error
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "a list", .answer = PeerAnswer::List, .status = 200, .size = list_size},
      {.name = "404", .answer = PeerAnswer::NotFound, .status = 404, .size = 19, .key = "err.crl.check_status",
       .args = {"404"}},
      {.name = "no list", .answer = PeerAnswer::Garbage, .status = 200, .size = 23, .key = "err.crl.check_unreadable"},
      {.name = "more than 16 MiB is cut and does not parse", .answer = PeerAnswer::TooLarge, .status = 200,
       .size = kCheckMaxBytes, .key = "err.crl.check_unreadable"},
      {.name = "redirect followed", .answer = PeerAnswer::Redirect, .status = 200, .size = list_size},
      {.name = "endless redirects", .answer = PeerAnswer::RedirectLoop, .status = 0, .size = 0,
       .key = "err.http.request", .args = {"GET", PeerURL() + "/crl/" + root_.ID + ".crl"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    CheckResult r = svc.Check(ctx_);
    EXPECT_EQ(r.URL, PeerURL() + "/crl/" + root_.ID + ".crl");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Size, c.size);
    if (c.key.empty()) {
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Message();
    } else {
      EXPECT_TRUE(KeyOf(r.Err).starts_with(c.key)) << KeyOf(r.Err);
      EXPECT_EQ(ArgsOf(r.Err), c.args);
    }
    // The result is also the last check.
    auto last = svc.Status().Check;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Status, r.Status);
    EXPECT_EQ(last->Err.has_value(), r.Err.has_value());
  }
}

TEST_F(CheckTest, NobodyAnsweringIsATransportError) {
  ASSERT_TRUE(issuer_.SignCRL(ctx_, root_.ID).has_value());
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, {.Enabled = false, .BaseURL = PeerURL(), .Port = peer_port_}).has_value());
  CheckResult r = svc.Check(ctx_);
  EXPECT_EQ(r.Status, 0);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(netdiag::ErrNetwork)) << r.Err->Message();
}

TEST_F(CheckTest, TheRunningServiceChecksItself) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  CheckResult r = svc.Check(ctx_);
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.URL, BaseURL() + "/crl/" + root_.ID + ".crl");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Size, List(root_).DER.size());
}

}  // namespace
}  // namespace quorvane::crlserver
