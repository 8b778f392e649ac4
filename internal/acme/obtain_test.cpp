#include <gtest/gtest.h>

#include <thread>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/client_internal.h"
#include "acme/fake_ca_testing.h"
#include "acme/obtain_internal.h"
#include "acme/transport.h"
#include "base/duration.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "localca/keys.h"

namespace quorvane::acme {
namespace {

using i18n::testing::KeyOf;
using i18n::testing::ArgsOf;

using namespace std::chrono_literals;
using nlohmann::json;

// The catalogue key of the first localisable error in the chain.

// Counts requests and answers none: for checks that nothing was sent.
class CountingTransport final : public Transport {
 public:
  Result<HTTPResponse> Do(const base::Context&, std::string_view, std::string_view url, std::string_view,
                          std::string_view) override {
    calls++;
    last_url = std::string(url);
    return Error("no network in this test");
  }
  std::atomic<int> calls{0};
  std::string last_url;
};

class ObtainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = FakeCA::Start();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    options_.Poll = {.Initial = 5ms, .Max = 20ms, .Limit = 2s};
  }

  Request BaseRequest() {
    Request r;
    r.CADirURL = ca_->DirectoryURL();
    r.Email = "ops@example.test";
    r.Domains = {"a.example.test", "b.example.test"};
    r.KeyType = "ec256";
    r.ChallengeType = "http-01";
    r.HTTPProvider = &solver_;
    return r;
  }

  // One failing order of a case table: a fresh CA, the base request with a
  // solver of its own, changed by the case.
  Result<Certificate> ObtainCase(const std::function<void(Request&, FakeCA&)>& setup) {
    SetUp();
    RecordingSolver solver;
    Request r = BaseRequest();
    r.HTTPProvider = &solver;
    setup(r, *ca_);
    return Obtain(base::Context::Background(), r, options_);
  }

  std::unique_ptr<FakeCA> ca_;
  RecordingSolver solver_;
  Options options_;
};

TEST_F(ObtainTest, IssuesCertificateWithChainAndKeys) {
  auto cert = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Domain, "a.example.test");
  EXPECT_EQ(cert->CertURL, ca_->BaseURL() + "/cert/1");
  auto blocks = ossl::DecodePEMBlocks(cert->CertificatePEM);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(ossl::DecodePEMBlocks(cert->IssuerPEM).size(), 1u);
  EXPECT_TRUE(cert->CertificatePEM.ends_with(cert->IssuerPEM));
  EXPECT_TRUE(cert->PrivateKeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(cert->AccountKeyPEM.View().starts_with("-----BEGIN EC PRIVATE KEY-----"));
  auto key = localca::ParseKey(cert->PrivateKeyPEM.View());
  ASSERT_TRUE(key);
  auto leaf = ossl::ParseCertDER(blocks[0].Bytes.View());
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(ossl::SamePublicKey(*X509_get0_pubkey(leaf->get()), **key));

  // Every name was presented with its key authorisation and cleaned up afterwards.
  auto account = parseAccountKey(cert->AccountKeyPEM);
  ASSERT_TRUE(account);
  auto signer = AccountSigner::New(**account);
  auto calls = solver_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  const char* want_ops[] = {"present", "present", "cleanup", "cleanup"};
  for (std::size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].Op, want_ops[i]);
    EXPECT_EQ(calls[i].Domain, i % 2 == 0 ? "a.example.test" : "b.example.test");
    EXPECT_EQ(calls[i].KeyAuth, signer->KeyAuthorization(calls[i].Token));
  }
}

TEST_F(ObtainTest, CertificateKeyFollowsTheKeyType) {
  const struct {
    std::string_view key_type, want;
  } kCases[] = {{"ec384", "ec384"}, {"rsa2048", "rsa2048"}, {"ed25519", "ec256"}, {"", "ec256"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key_type);
    Request r = BaseRequest();
    r.KeyType = std::string(c.key_type);
    auto cert = Obtain(base::Context::Background(), r, options_);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto key = localca::ParseKey(cert->PrivateKeyPEM.View());
    ASSERT_TRUE(key);
    EXPECT_EQ(localca::KeyTypeOf(**key), c.want);
  }
}

TEST_F(ObtainTest, StoredKeyResolvesItsAccountAndSkipsBinding) {
  auto first = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ca_->Accounts(), 1);

  std::size_t before = ca_->Requests().size();
  Request again = BaseRequest();
  again.AccountKeyPEM = first->AccountKeyPEM.Clone();
  again.EABKID = "kid-1";
  again.EABHMAC = base::Secret(std::string("c2VjcmV0"));
  auto second = Obtain(base::Context::Background(), again, options_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(ca_->Accounts(), 1);
  EXPECT_EQ(second->AccountKeyPEM, first->AccountKeyPEM);
  auto seen_all = ca_->Requests();
  for (std::size_t i = before; i < seen_all.size(); i++) {
    const auto& seen = seen_all[i];
    if (seen.Path != "/new-acct" || seen.PayloadJSON.empty()) continue;
    EXPECT_EQ(json::parse(seen.PayloadJSON).value("onlyReturnExisting", false), true) << seen.PayloadJSON;
  }
}

TEST_F(ObtainTest, LaterOrdersTakeOverWhatEarlierOnesLearnedOfTheCA) {
  auto transport = NewHTTPTransport({});
  ASSERT_TRUE(transport);
  options_.TransportForTest = std::move(*transport);
  auto first = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(ca_->Count("/dir"), 1);
  ASSERT_EQ(ca_->Count("/new-acct"), 1);
  ASSERT_EQ(ca_->Count("/nonce"), 1);
  auto again = [&] {
    Request r = BaseRequest();
    r.AccountKeyPEM = first->AccountKeyPEM.Clone();
    return r;
  };

  // The directory and the account of the key are known: neither is asked
  // for, nor a nonce, since the first order left the CA's last one unused.
  auto second = Obtain(base::Context::Background(), again(), options_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(ca_->Count("/dir"), 1);
  EXPECT_EQ(ca_->Count("/new-acct"), 1);
  EXPECT_EQ(ca_->Count("/nonce"), 1);

  // A refusal of the CA's own (here of a name) is the order's failure; nothing is learned anew.
  std::atomic<int> refusals{1};
  ca_->SetHook([&](const FakeCA::Seen& s, httpd::Response& resp) {
    if (s.Path != "/new-order" || refusals-- <= 0) return false;
    resp.Header().Set("Content-Type", "application/problem+json");
    resp.WriteHeader(400);
    resp.Write(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"not here"})");
    return true;
  });
  EXPECT_FALSE(Obtain(base::Context::Background(), again(), options_));
  EXPECT_EQ(ca_->Count("/new-order"), 3);
  EXPECT_EQ(ca_->Count("/dir"), 1);

  // The CA refuses the account it knew (say, deactivated and restored):
  // directory and account are learned anew, once, and the order goes on.
  for (std::string_view type : {"unauthorized", "accountDoesNotExist"}) {
    SCOPED_TRACE(type);
    int dirs = ca_->Count("/dir"), accts = ca_->Count("/new-acct");
    refusals = 1;
    ca_->SetHook([&, type](const FakeCA::Seen& s, httpd::Response& resp) {
      if (s.Path != "/new-order" || refusals-- <= 0) return false;
      resp.Header().Set("Content-Type", "application/problem+json");
      resp.WriteHeader(403);
      resp.Write(R"({"type":"urn:ietf:params:acme:error:)" + std::string(type) + R"(","detail":"who are you"})");
      return true;
    });
    auto relearned = Obtain(base::Context::Background(), again(), options_);
    ASSERT_TRUE(relearned) << relearned.error().Message();
    EXPECT_EQ(ca_->Count("/dir"), dirs + 1);
    EXPECT_EQ(ca_->Count("/new-acct"), accts + 1);
    EXPECT_EQ(ca_->Accounts(), 1);
  }
}

// Orders with one stored key that start together, as after a restart:
// one of them looks the account up, the others take what it found.
TEST_F(ObtainTest, ConcurrentOrdersWithOneKeyLookItsAccountUpOnce) {
  auto first = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_TRUE(first) << first.error().Message();
  auto transport = NewHTTPTransport({});
  ASSERT_TRUE(transport);
  options_.TransportForTest = std::move(*transport);
  const int accounts_before = ca_->Count("/new-acct");
  // The fake CA keeps one order at a time: each order ends at its refusal.
  ca_->SetHook([](const FakeCA::Seen& s, httpd::Response& resp) {
    if (s.Path != "/new-order") return false;
    resp.Header().Set("Content-Type", "application/problem+json");
    resp.WriteHeader(400);
    resp.Write(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"not now"})");
    return true;
  });
  constexpr int kOrders = 8;
  std::atomic<int> told{0}, refused{0};
  std::vector<std::thread> orders;
  for (int i = 0; i < kOrders; i++) {
    orders.emplace_back([&] {
      Request r = BaseRequest();
      r.AccountKeyPEM = first->AccountKeyPEM.Clone();
      r.OnAccount = [&](const base::Secret& pem) {
        if (pem == first->AccountKeyPEM) told++;
      };
      RecordingSolver solver;
      r.HTTPProvider = &solver;
      auto got = Obtain(base::Context::Background(), r, options_);
      if (!got && got.error().Message().find("not now") != std::string::npos) refused++;
    });
  }
  for (auto& t : orders) t.join();
  EXPECT_EQ(refused, kOrders);
  EXPECT_EQ(told, kOrders);
  EXPECT_EQ(ca_->Count("/new-acct") - accounts_before, 1);
}

TEST_F(ObtainTest, UnknownStoredKeyRegistersWithBinding) {
  auto key = localca::GenerateKey("ec256");
  auto pem = marshalAccountKey(**key);
  ASSERT_TRUE(pem);
  Request r = BaseRequest();
  r.AccountKeyPEM = std::move(*pem);
  r.EABKID = "kid-1";
  r.EABHMAC = base::Secret(std::string("c2VjcmV0LXNlY3JldA"));
  ca_->RequireEAB = true;
  auto cert = Obtain(base::Context::Background(), r, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  int lookups = 0, bound = 0;
  for (const auto& seen : ca_->Requests()) {
    if (seen.Path != "/new-acct") continue;
    json payload = json::parse(seen.PayloadJSON);
    lookups += payload.value("onlyReturnExisting", false) ? 1 : 0;
    if (payload.contains("externalAccountBinding")) {
      bound++;
      EXPECT_EQ(payload["termsOfServiceAgreed"], true);
      EXPECT_EQ(payload["contact"], json::array({"mailto:ops@example.test"}));
    }
  }
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(bound, 1);
}

TEST_F(ObtainTest, EmptyDirectoryMeansLetsEncryptProduction) {
  auto counting = std::make_shared<CountingTransport>();
  options_.TransportForTest = counting;
  Request r = BaseRequest();
  r.CADirURL.clear();
  auto got = Obtain(base::Context::Background(), r, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.client");
  EXPECT_EQ(counting->last_url, kLetsEncryptProduction);
}

TEST_F(ObtainTest, EveryFailureOfTheOrderHasItsError) {
  const struct {
    std::string_view name;
    std::function<void(Request&, FakeCA&)> setup;
    std::string_view key;
    std::vector<std::string> args;
    std::string_view detail;  // in the message
    bool no_registration = false;
  } kCases[] = {
      {.name = "no domain", .setup = [](Request& r, FakeCA&) { r.Domains.clear(); }, .key = "err.acme.no_domain",
       .args = {}, .detail = "at least one domain is required", .no_registration = true},
      {.name = "unknown challenge type", .setup = [](Request& r, FakeCA&) { r.ChallengeType = "http-02"; },
       .key = "err.acme.challenge", .args = {"http-02"}, .detail = "unsupported challenge type \"http-02\"",
       .no_registration = true},
      {.name = "challenge type in capitals", .setup = [](Request& r, FakeCA&) { r.ChallengeType = "HTTP-01"; },
       .key = "err.acme.challenge", .args = {"HTTP-01"}, .detail = "", .no_registration = true},
      {.name = "dns-01 without provider", .setup = [](Request& r, FakeCA&) { r.ChallengeType = "dns-01"; },
       .key = "err.acme.no_provider", .args = {}, .detail = "dns-01 requires a provider code", .no_registration = true},
      {.name = "dns-01 unknown provider",
       .setup =
           [](Request& r, FakeCA&) {
             r.ChallengeType = "dns-01";
             r.DNSProvider = "nope";
           },
       .key = "err.acme.dns_provider", .args = {"nope"},
       .detail = "create dns provider \"nope\": unrecognized DNS provider: nope", .no_registration = true},
      {.name = "registration refused",
       .setup =
           [](Request&, FakeCA& ca) {
             ca.SetHook([&ca](const FakeCA::Seen& s, httpd::Response& resp) {
               if (s.Path != "/new-acct") return false;
               (void)ca;
               resp.Header().Set("Content-Type", "application/problem+json");
               resp.WriteHeader(403);
               resp.Write(R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"registrations are closed"})");
               return true;
             });
           },
       .key = "err.acme.register", .args = {},
       .detail = "register account: new account: urn:ietf:params:acme:error:unauthorized (status 403): "
                 "registrations are closed"},
      {.name = "order refused",
       .setup =
           [](Request&, FakeCA& ca) {
             ca.SetHook([](const FakeCA::Seen& s, httpd::Response& resp) {
               if (s.Path != "/new-order") return false;
               resp.Header().Set("Content-Type", "application/problem+json");
               resp.WriteHeader(400);
               resp.Write(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"a.example.test is )"
                          R"(forbidden","subproblems":[{"type":"urn:ietf:params:acme:error:rejectedIdentifier",)"
                          R"("detail":"on a block list","identifier":{"type":"dns","value":"a.example.test"}}]})");
               return true;
             });
           },
       .key = "err.acme.obtain", .args = {},
       .detail = "obtain certificate: new order: urn:ietf:params:acme:error:rejectedIdentifier (status 400): "
                 "a.example.test is forbidden; a.example.test: urn:ietf:params:acme:error:rejectedIdentifier: "
                 "on a block list"},
      {.name = "validation failed",
       .setup =
           [](Request&, FakeCA& ca) {
             ca.SetHook([](const FakeCA::Seen& s, httpd::Response& resp) {
               if (s.Path != "/authz/2") return false;
               resp.Header().Set("Content-Type", "application/json");
               resp.Write(R"({"identifier":{"type":"dns","value":"b.example.test"},"status":"invalid",)"
                          R"("challenges":[{"type":"http-01","url":"http://127.0.0.1/c","token":"t","status":"invalid",)"
                          R"("error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"404 for the token"}}]})");
               return true;
             });
           },
       .key = "err.acme.obtain", .args = {},
       .detail = "authorization for b.example.test is \"invalid\""},
      {.name = "solver cannot place the file",
       .setup = [](Request& r, FakeCA&) { static_cast<RecordingSolver*>(r.HTTPProvider)->FailPresent("disk full"); },
       .key = "err.acme.obtain", .args = {}, .detail = "obtain certificate: disk full"},
      {.name = "directory unreachable",
       .setup = [](Request& r, FakeCA&) { r.CADirURL = "http://127.0.0.1:1/dir"; }, .key = "err.acme.client",
       .args = {}, .detail = "create acme client: get directory: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ObtainCase(c.setup);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), c.key) << got.error().Message();
    if (!c.args.empty()) {
      EXPECT_EQ(ArgsOf(got.error()), c.args);
    }
    EXPECT_NE(got.error().Message().find(c.detail), std::string::npos) << got.error().Message();
    if (c.no_registration) {
      EXPECT_EQ(ca_->Count("/new-acct"), 0);
    }
  }
}

// Each step this client names reads in the reader's language; what the CA
// said stays as it said it, last, and the stored form shows the same words.
TEST_F(ObtainTest, FailuresReadInEnglishAndGerman) {
  auto answer = [](std::string path, int status, std::string type, std::string body) {
    return [=](Request&, FakeCA& ca) {
      ca.SetHook([=](const FakeCA::Seen& s, httpd::Response& resp) {
        if (s.Path != path) return false;
        resp.Header().Set("Content-Type", type);
        resp.WriteHeader(status);
        resp.Write(body);
        return true;
      });
    };
  };
  // The first fetch of the authorization lists the challenge; the poll finds
  // it failed with the given problem.
  auto failed_when_polled = [](std::string problem) {
    return [=](Request&, FakeCA& ca) {
      std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
      ca.SetHook([seen, problem](const FakeCA::Seen& s, httpd::Response& resp) {
        if (s.Path != "/authz/1" || (*seen)++ == 0) return false;
        resp.Header().Set("Content-Type", "application/json");
        resp.Write(R"({"identifier":{"type":"dns","value":"a.example.test"},"status":"invalid",)"
                   R"("challenges":[{"type":"http-01","url":"http://127.0.0.1/c","token":"t","status":"invalid",)"
                   R"("error":)" + problem + "}]}");
        return true;
      });
    };
  };
  const struct {
    std::string_view name;
    std::function<void(Request&, FakeCA&)> setup;
    std::string en, de;
  } kCases[] = {
      {.name = "registration refused",
       .setup = answer("/new-acct", 403, "application/problem+json",
                       R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"registrations are closed"})"),
       .en = "register account: new account: urn:ietf:params:acme:error:unauthorized (status 403): "
             "registrations are closed",
       .de = "Konto registrieren: Konto anlegen: urn:ietf:params:acme:error:unauthorized (Status 403): "
             "registrations are closed"},
      {.name = "order answered with a page",
       .setup = answer("/new-order", 502, "text/html", "bad gateway"),
       .en = "obtain certificate: new order: status 502: \"bad gateway\"",
       .de = "Zertifikat beziehen: Auftrag anlegen: Status 502: \"bad gateway\""},
      {.name = "authorization without JSON",
       .setup = answer("/authz/1", 200, "text/plain", "{}"),
       .en = "obtain certificate: get authorization: unexpected content type \"text/plain\" (want application/json)",
       .de = "Zertifikat beziehen: Autorisierung abrufen: unerwarteter Inhaltstyp \"text/plain\" (erwartet: "
             "application/json)"},
      {.name = "authorization already invalid",
       .setup = answer("/authz/2", 200, "application/json",
                       R"({"identifier":{"type":"dns","value":"b.example.test"},"status":"invalid","challenges":[]})"),
       .en = "obtain certificate: authorization for b.example.test is \"invalid\"",
       .de = "Zertifikat beziehen: Autorisierung für b.example.test ist \"invalid\""},
      {.name = "validation failed while polled",
       .setup = failed_when_polled(R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"404 for the token"})"),
       .en = "obtain certificate: authorization for a.example.test is \"invalid\": http-01: "
             "urn:ietf:params:acme:error:unauthorized: 404 for the token",
       .de = "Zertifikat beziehen: Autorisierung für a.example.test ist \"invalid\": http-01: "
             "urn:ietf:params:acme:error:unauthorized: 404 for the token"},
      {.name = "validation failed with the CA's status",
       .setup = failed_when_polled(R"({"type":"urn:ietf:params:acme:error:connection","status":400,"detail":"refused"})"),
       .en = "obtain certificate: authorization for a.example.test is \"invalid\": http-01: "
             "urn:ietf:params:acme:error:connection (status 400): refused",
       .de = "Zertifikat beziehen: Autorisierung für a.example.test ist \"invalid\": http-01: "
             "urn:ietf:params:acme:error:connection (Status 400): refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ObtainCase(c.setup);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.en);
    EXPECT_EQ(i18n::ErrorIn("de", got.error()), c.de);
    const std::string stored = i18n::ErrorText(got.error()).Encode();
    EXPECT_EQ(i18n::Localize("de", stored, got.error().Message()), c.de);
    EXPECT_EQ(i18n::Localize("en", stored, got.error().Message()), c.en);
  }
}

TEST_F(ObtainTest, PresentedNamesAreCleanedUpWhenTheOrderFails) {
  ca_->SetHook([](const FakeCA::Seen& s, httpd::Response& resp) {
    if (!s.Path.starts_with("/chall/")) return false;
    resp.Header().Set("Content-Type", "application/problem+json");
    resp.WriteHeader(500);
    resp.Write(R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"try later"})");
    return true;
  });
  auto got = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_FALSE(got);
  int presents = 0, cleanups = 0;
  for (const auto& c : solver_.Calls()) (c.Op == "present" ? presents : cleanups)++;
  EXPECT_EQ(presents, 2);
  EXPECT_EQ(cleanups, 2);
}

TEST_F(ObtainTest, DiscontinuedCAIsRefusedBeforeAnything) {
  for (auto url : {kBuypassProduction, kBuypassTest}) {
    SCOPED_TRACE(url);
    auto counting = std::make_shared<CountingTransport>();
    options_.TransportForTest = counting;
    Request r = BaseRequest();
    r.CADirURL = std::string(url);
    auto got = Obtain(base::Context::Background(), r, options_);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), "err.acme.discontinued");
    EXPECT_EQ(ArgsOf(got.error()), std::vector<std::string>{"Buypass"});
    EXPECT_EQ(counting->calls, 0);
  }
}

TEST_F(ObtainTest, BadNonceIsRetriedWithAFreshNonce) {
  ca_->RejectNonces = 3;
  auto cert = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(ca_->RejectNonces, 0);
}

TEST_F(ObtainTest, FinalizeBeforeTheOrderIsReadyIsSentAgain) {
  std::atomic<int> refused{0};
  ca_->SetHook([&](const FakeCA::Seen& s, httpd::Response& resp) {
    if (s.Path != "/finalize/1" || refused++ > 0) return false;
    resp.Header().Set("Content-Type", "application/problem+json");
    resp.WriteHeader(403);
    resp.Write(R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"authorizations pending"})");
    return true;
  });
  auto cert = Obtain(base::Context::Background(), BaseRequest(), options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(ca_->Count("/finalize/1"), 2);
  EXPECT_GE(ca_->Count("/order/1"), 1);
}

TEST_F(ObtainTest, CanceledOrderEndsWithTheContextError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = Obtain(ctx, BaseRequest(), options_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_EQ(ca_->Requests().size(), 0u);
}

// Polls of an order that stays "processing", counted on a fake clock.
class PollTest : public ObtainTest {
 protected:
  int PollsUntilGivingUp(std::string retry_after, acme::PollPolicy poll = {.Initial = 250ms, .Max = 30s,
                                                                           .RetryAfterMax = 30s, .Limit = 59s}) {
    auto fresh = FakeCA::Start();
    EXPECT_TRUE(fresh);
    if (!fresh) return -1;
    ca_ = std::move(*fresh);
    ca_->OrderStaysProcessing = true;
    ca_->RetryAfter = std::move(retry_after);
    base::FakeClock clock(base::Time{} + std::chrono::hours(24 * 365 * 50));
    // The client is the only thread that waits on the clock: each of its
    // waits ends at once at its deadline.
    clock.AutoAdvance(1);
    options_.Clock = &clock;
    options_.Poll = poll;
    auto got = Obtain(base::Context::Background(), BaseRequest(), options_);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_NE(got.error().Message().find("order still \"processing\" after " + base::FormatDuration(poll.Limit)),
                std::string::npos)
          << got.error().Message();
      const std::string de = i18n::ErrorIn("de", got.error());
      EXPECT_NE(de.find("Auftrag abfragen: Auftrag ist nach " + base::FormatDuration(poll.Limit) +
                        " noch immer \"processing\""),
                std::string::npos)
          << de;
    }
    int polls = 0;
    bool finalized = false;
    for (const auto& s : ca_->Requests()) {
      if (s.Path == "/finalize/1") finalized = true;
      if (finalized && s.Path == "/order/1") polls++;
    }
    return polls;
  }
};

TEST_F(PollTest, RetryAfterSetsThePaceWithinTheBounds) {
  // Back-off alone: 0.25 s, doubling, up to 30 s: polls at 0.25, 0.75,
  // 1.75, 3.75, 7.75, 15.75 and 31.75 s after the CSR went out.
  EXPECT_EQ(PollsUntilGivingUp(""), 7);
  // The CA asks for 20 s: polls at 0.25, 20.25 and 40.25 s.
  EXPECT_EQ(PollsUntilGivingUp("20"), 3);
  // A day is cut to the 30 s maximum: polls at 0.25 and 30.25 s.
  EXPECT_EQ(PollsUntilGivingUp("86400"), 2);
  // Zero, and a date already past, are raised to one second, so no tight
  // loop: polls at 0.25, 1.25, ... and 58.25 s.
  for (std::string_view now : {"0", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(now);
    EXPECT_EQ(PollsUntilGivingUp(std::string(now)), 59);
  }
  // A date beyond what a time point holds is the maximum pause.
  EXPECT_EQ(PollsUntilGivingUp("Fri, 31 Dec 9999 23:59:59 GMT"), 2);
}

TEST_F(PollTest, DefaultPaceWaitsAtMostASecondUnlessTheCAAsks) {
  const acme::PollPolicy defaults;
  EXPECT_EQ(defaults.Max, std::chrono::nanoseconds(1s));
  acme::PollPolicy poll = defaults;
  poll.Limit = 10s;
  // Without Retry-After: polls at 0.05, 0.15, 0.35, 0.75, 1.55 s, then once
  // a second up to 9.55 s; 10.55 s would pass the limit.
  EXPECT_EQ(PollsUntilGivingUp("", poll), 13);
  // The CA's own pace is kept, also beyond the second: 0.05 s, then 4.05
  // and 8.05 s.
  EXPECT_EQ(PollsUntilGivingUp("4", poll), 3);
}

// The nonces one order leaves are the next order's: each handed out once,
// newest first, kept per CA, bounded, and none once they may have expired.
TEST(SessionCacheTest, NoncesAreHandedOutOnceUntilTheyMayHaveExpired) {
  SessionCache cache;
  const base::Time t0 = base::ParseRFC3339("2026-03-01T00:00:00Z").value();
  const std::string a = "https://a.test/dir", b = "https://b.test/dir";
  EXPECT_EQ(cache.TakeNonce(a, t0), std::nullopt);
  cache.PutNonce(a, "a1", t0);
  cache.PutNonce(a, "a2", t0 + std::chrono::seconds(1));
  cache.PutNonce(b, "b1", t0);
  EXPECT_EQ(cache.TakeNonce(a, t0 + std::chrono::seconds(2)), "a2");
  EXPECT_EQ(cache.TakeNonce(a, t0 + std::chrono::seconds(2)), "a1");
  EXPECT_EQ(cache.TakeNonce(a, t0 + std::chrono::seconds(2)), std::nullopt);
  EXPECT_EQ(cache.TakeNonce(b, t0 + SessionCache::kNonceLifetime), std::nullopt) << "as old as the lifetime";
  EXPECT_EQ(cache.TakeNonce(b, t0), std::nullopt) << "a stale newest drops the rest";

  for (std::size_t i = 0; i < SessionCache::kMaxNonces + 3; i++) cache.PutNonce(a, "n" + std::to_string(i), t0);
  std::size_t handed = 0;
  std::optional<std::string> last;
  while (auto n = cache.TakeNonce(a, t0)) {
    last = n;
    handed++;
  }
  EXPECT_EQ(handed, SessionCache::kMaxNonces);
  EXPECT_EQ(last, "n3") << "the oldest went first";

  cache.PutNonce(a, "gone", t0);
  cache.Forget(a);
  EXPECT_EQ(cache.TakeNonce(a, t0), std::nullopt);
}

TEST(RetryAfterTest, SecondsAndDates) {
  base::Time now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter("120", now), std::chrono::nanoseconds(120s));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now), std::chrono::nanoseconds(30s));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), std::chrono::nanoseconds(0));
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), base::Time::max() - now);
  EXPECT_FALSE(ParseRetryAfter("-5", now));
  EXPECT_FALSE(ParseRetryAfter("soon", now));
}

// The explanation of failed DNS-01 orders over fixed DNS answers.
TEST(ObtainErrorTest, DelegatedChallengeNamesAreExplained) {
  const std::map<std::string, std::string> cnames = {
      {"_acme-challenge.example.test.", "_acme-challenge.example.net."},
      {"_acme-challenge.inside.example.test.", "_acme-challenge.other.inside.example.test."},
      {"_acme-challenge.cf.example.test.", "cf.example.test.0123abcd.dcv.cloudflare.com."},
  };
  const std::map<std::string, std::string> zones = {
      {"example.test.", "example.test."},
      {"_acme-challenge.example.net.", "example.net."},
      {"inside.example.test.", "example.test."},
      {"_acme-challenge.other.inside.example.test.", "example.test."},
      {"cf.example.test.", "example.test."},
      {"cf.example.test.0123abcd.dcv.cloudflare.com.", "cloudflare.com."},
      {"plain.example.test.", "example.test."},
  };
  int lookups = 0;
  cnameLookups fake{
      .EffectiveName =
          [&](const base::Context&, std::string_view domain) -> Result<std::string> {
            lookups++;
            std::string name = "_acme-challenge." + std::string(domain) + ".";
            auto it = cnames.find(name);
            return it == cnames.end() ? name : it->second;
          },
      .Zone = [&](const base::Context&, std::string_view fqdn) -> Result<std::string> {
        auto it = zones.find(std::string(fqdn));
        if (it == zones.end()) return Error("no SOA record found");
        return it->second;
      },
  };
  const struct {
    std::string_view name;
    std::vector<std::string> domains;
    std::string_view challenge;
    std::string_view key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "wildcard and base into another zone", .domains = {"*.example.test", " Example.test "},
       .challenge = "dns-01", .key = "err.acme.obtain_cname",
       .args = {"_acme-challenge.example.test", "_acme-challenge.example.net", "example.net"}},
      {.name = "CNAME inside the zone", .domains = {"inside.example.test"}, .challenge = "dns-01",
       .key = "err.acme.obtain", .args = {}},
      {.name = "Cloudflare's validation target", .domains = {"plain.example.test", "cf.example.test"},
       .challenge = "dns-01", .key = "err.acme.obtain_cname_dcv",
       .args = {"_acme-challenge.cf.example.test", "cf.example.test.0123abcd.dcv.cloudflare.com", "cloudflare.com",
                "Cloudflare"}},
      {.name = "no CNAME", .domains = {"plain.example.test"}, .challenge = "dns-01", .key = "err.acme.obtain",
       .args = {}},
      {.name = "zone unknown", .domains = {"unknown.test"}, .challenge = "dns-01", .key = "err.acme.obtain",
       .args = {}},
      {.name = "not dns-01", .domains = {"example.test"}, .challenge = "http-01", .key = "err.acme.obtain",
       .args = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    lookups = 0;
    Request r;
    r.Domains = c.domains;
    r.ChallengeType = std::string(c.challenge);
    Error err = obtainError(base::Context::Background(), Error("boom"), r, fake);
    EXPECT_EQ(KeyOf(err), c.key);
    EXPECT_EQ(ArgsOf(err), c.args);
    EXPECT_TRUE(err.Message().starts_with("obtain certificate: boom")) << err.Message();
    if (c.challenge != "dns-01") {
      EXPECT_EQ(lookups, 0);
    }
  }
  // The wildcard and its base share one challenge name: looked up once.
  lookups = 0;
  (void)foreignChallengeCNAME(base::Context::Background(), {"*.plain.example.test", "plain.example.test"}, fake);
  EXPECT_EQ(lookups, 1);
}

class DNSProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Register({.Code = "test",
                        .Variables = {"TEST_TOKEN", "TEST_PROPAGATION_TIMEOUT"},
                        .New = [this](const DNSSettings& s) -> Result<std::unique_ptr<DNSProvider>> {
                          built_ = s;
                          if (!s.contains("TEST_TOKEN") || s.at("TEST_TOKEN").empty()) {
                            return Error("test: some credentials information are missing: TEST_TOKEN");
                          }
                          return std::unique_ptr<DNSProvider>();
                        }});
    options_.DNSProviders = &registry_;
    options_.Env = [this](std::string_view name) -> std::optional<std::string> {
      asked_.push_back(std::string(name));
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  DNSProviderRegistry registry_;
  Options options_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> asked_;
  DNSSettings built_;
};

TEST_F(DNSProviderTest, CredentialReachesOnlyDeclaredVariables) {
  env_ = {{"TEST_TOKEN", "from-env"}, {"TEST_PROPAGATION_TIMEOUT", "30"}, {"PATH", "/bin"}};
  ASSERT_TRUE(CheckDNSProvider("test", {{"TEST_TOKEN", " from-credential "}}, options_));
  EXPECT_EQ(built_, (DNSSettings{{"TEST_TOKEN", "from-credential"}, {"TEST_PROPAGATION_TIMEOUT", "30"}}));
  EXPECT_EQ(asked_, std::vector<std::string>{"TEST_PROPAGATION_TIMEOUT"}) << "nothing else is read";

  auto refused = CheckDNSProvider("test", {{"TEST_TOKEN", "x"}, {"LD_PRELOAD", "/tmp/evil.so"}}, options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "variable \"LD_PRELOAD\" is no setting of this provider");
}

TEST_F(DNSProviderTest, BlankValuesCountAsAbsent) {
  auto r = CheckDNSProvider("test", {{"TEST_TOKEN", "   "}}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "test: some credentials information are missing: TEST_TOKEN");
  EXPECT_FALSE(r.error().Is(ErrCheckSkipped));
  env_ = {{"TEST_TOKEN", "from-env"}};
  EXPECT_TRUE(CheckDNSProvider("test", {{"TEST_TOKEN", ""}}, options_));
}

TEST_F(DNSProviderTest, UnknownCodeFails) {
  auto r = CheckDNSProvider("Test", {}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unrecognized DNS provider: Test");
  EXPECT_FALSE(CheckDNSProvider("test", {}, {}));  // the built-in registry has none yet
}

}  // namespace
}  // namespace quorvane::acme
