#include "deploy/win_system.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/clock.h"
#include "base/strings.h"
#include "deploy/material.h"
#include "deploy/test_certs_testing.h"
#include "deploy/win_system_sim.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::simBinding;
using testing::simService;
using testing::simState;
using testing::SimWinSystem;
using testing::SysError;

std::string ThumbOf(const std::string& pem) {
  auto certs = ossl::DecodePEMBlocks(pem);
  return ossl::Hex(ossl::SHA1(certs.at(0).Bytes.View()), ossl::HexCase::Upper);
}

std::string DEROf(const std::string& pem) { return std::string(ossl::DecodePEMBlocks(pem).at(0).Bytes.View()); }

TEST(WinSystemTest, BindingKeys) {
  const struct {
    std::string_view name;
    bindingFamily family;
    std::vector<std::uint8_t> addr;
    std::uint16_t port;
    std::string want;
  } kCases[] = {
      {.name = "all IPv4", .family = bindingFamily::IPv4, .addr = {0, 0, 0, 0}, .port = 443, .want = "0.0.0.0:443"},
      {.name = "all IPv6", .family = bindingFamily::IPv6, .addr = std::vector<std::uint8_t>(16, 0), .port = 443,
       .want = "[::]:443"},
      {.name = "IPv4 in IPv6 form",
       .family = bindingFamily::IPv6,
       .addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1},
       .port = 8443,
       .want = "10.0.0.1:8443"},
      {.name = "IPv4-compatible form stays hexadecimal",
       .family = bindingFamily::IPv6,
       .addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       .port = 443,
       .want = "[::102:304]:443"},
      {.name = "longest zero run compressed",
       .family = bindingFamily::IPv6,
       .addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       .port = 443,
       .want = "[2001:db8:0:1::1]:443"},
      {.name = "single zero group not compressed",
       .family = bindingFamily::IPv6,
       .addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       .port = 443,
       .want = "[2001:db8:0:1:1:1:1:1]:443"},
      {.name = "loopback", .family = bindingFamily::IPv6,
       .addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .port = 443, .want = "[::1]:443"},
      {.name = "port above 32767", .family = bindingFamily::IPv4, .addr = {127, 0, 0, 1}, .port = 65535,
       .want = "127.0.0.1:65535"},
      {.name = "other family", .family = bindingFamily::Other, .addr = {}, .port = 443, .want = ":443"},
      {.name = "truncated IPv6 record", .family = bindingFamily::IPv6, .addr = {0, 0, 0, 0}, .port = 443,
       .want = ":443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipBindingKey(c.family, c.addr, c.port), c.want);
  }
  EXPECT_EQ(sniBindingKey("www.example.com", 443), "www.example.com:443");
  EXPECT_EQ(sniBindingKey("odd:host", 443), "[odd:host]:443");
}

TEST(WinSystemTest, ThumbprintInput) {
  const struct {
    std::string_view name, in;
    bool valid;
  } kCases[] = {
      {.name = "upper", .in = "0A1B", .valid = true},
      {.name = "lower", .in = "0a1b", .valid = true},
      {.name = "odd length", .in = "0A1", .valid = false},
      {.name = "not hexadecimal", .in = "0G1B", .valid = false},
      {.name = "spaces", .in = "0A 1B", .valid = false},
      {.name = "empty", .in = "", .valid = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!decodeThumbprint(c.in).empty(), c.valid);
  }
}

TEST(WinSystemTest, ExchangeOwnsPorts443And444Only) {
  base::FakeClock clock(base::Time{});
  SimWinSystem plain(clock), exchange(clock);
  exchange.AddService({.Name = "MSExchangeServiceHost", .DisplayName = "Microsoft Exchange Service Host"});
  const struct {
    std::string_view name;
    sslBinding b;
    bool want;
  } kCases[] = {
      {.name = "address 443", .b = {.Key = "0.0.0.0:443"}, .want = true},
      {.name = "sni 444", .b = {.Key = "mail.example.com:444", .SNI = true}, .want = true},
      {.name = "ipv6 443", .b = {.Key = "[::]:443"}, .want = true},
      {.name = "port 4443", .b = {.Key = "0.0.0.0:4443"}, .want = false},
      {.name = "port 8443", .b = {.Key = "0.0.0.0:8443"}, .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeOwned(exchange, c.b), c.want);
    EXPECT_FALSE(exchangeOwned(plain, c.b));
  }
}

TEST(WinSystemTest, NoWindowsAnswers) {
  noWinSystem sys;
  EXPECT_FALSE(sys.hasCert("My", "AB"));
  EXPECT_FALSE(sys.serviceExists("x"));
  EXPECT_TRUE(sys.servicesNamed({"a"}).empty());
  auto imported = sys.importPFX("x", "pw", "My", "");
  ASSERT_FALSE(imported);
  EXPECT_EQ(KeyOf(imported.error()), "err.deploy.not_windows");
  EXPECT_EQ(imported.error().Message(), "needs Windows: run this deployment on an agent on the Windows server");
  EXPECT_EQ(KeyOf(sys.deleteCert("My", "AB").error()), "err.deploy.not_windows");
  EXPECT_EQ(KeyOf(sys.sslBindings().error()), "err.deploy.not_windows");
  EXPECT_EQ(KeyOf(sys.rebind({.Key = "0.0.0.0:443"}, "AB").error()), "err.deploy.not_windows");
  EXPECT_EQ(KeyOf(sys.restartService("x", std::chrono::seconds(1), std::chrono::seconds(1)).error()),
            "err.deploy.not_windows");
}

class SimStoreTest : public ::testing::Test {
 protected:
  std::string PFX(const std::string& password, std::string_view issuer) const {
    auto der = EncodePFX(password, PFXEncoding::Legacy, pki_.LeafPEM, pki_.LeafKeyPEM, issuer);
    EXPECT_TRUE(der) << der.error().Message();
    return der ? *der : std::string();
  }
  base::FakeClock clock_{base::Time{}};
  SimWinSystem sys_{clock_};
  const testing::TestPKI pki_ = testing::MakeTestPKI();
};

TEST_F(SimStoreTest, ImportPutsTheLeafInTheStoreAndTheChainInCA) {
  const std::string pfx = PFX("pw1", pki_.IntermediatePEM + pki_.RootPEM);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto thumb = sys_.importPFX(pfx, "pw1", "My", "shown");
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_EQ(*thumb, ThumbOf(pki_.LeafPEM));
    auto my = sys_.Certs("My");
    ASSERT_EQ(my.size(), 1u) << "a second import replaces the first";
    EXPECT_TRUE(my[0].HasKey);
    EXPECT_EQ(my[0].FriendlyName, "shown");
    auto ca = sys_.Certs("CA");
    ASSERT_EQ(ca.size(), 2u) << "the chain is kept once";
    EXPECT_EQ(ca[0].Thumbprint, ThumbOf(pki_.IntermediatePEM));
    EXPECT_EQ(ca[1].Thumbprint, ThumbOf(pki_.RootPEM));
  }
}

TEST_F(SimStoreTest, EmptyFriendlyNameKeepsTheContainers) {
  auto key = ossl::DecodePEMBlocks(pki_.LeafKeyPEM);
  const auto* p = reinterpret_cast<const unsigned char*>(key.at(0).Bytes.View().data());
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.at(0).Bytes.Size()));
  auto leaf = ossl::ParseCertDER(DEROf(pki_.LeafPEM));
  ASSERT_TRUE(pkey != nullptr && leaf);
  PKCS12* p12 = PKCS12_create("pw", "Container Name", pkey, leaf->get(), nullptr, 0, 0, 0, 0, 0);
  EVP_PKEY_free(pkey);
  ASSERT_NE(p12, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  const std::string pfx(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ASSERT_TRUE(sys_.importPFX(pfx, "pw", "My", ""));
  EXPECT_EQ(sys_.Certs("My").at(0).FriendlyName, "Container Name");
  ASSERT_TRUE(sys_.importPFX(pfx, "pw", "My", "given"));
  EXPECT_EQ(sys_.Certs("My").at(0).FriendlyName, "given");
}

TEST_F(SimStoreTest, ImportRefusals) {
  const std::string pfx = PFX("right", pki_.IntermediatePEM);
  auto wrong = sys_.importPFX(pfx, "wrong", "My", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(KeyOf(wrong.error()), "err.deploy.read_pfx");
  auto garbage = sys_.importPFX("not a container", "right", "My", "");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(KeyOf(garbage.error()), "err.deploy.read_pfx");
  auto nul = sys_.importPFX(pfx, std::string("ri\0ght", 6), "My", "");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "invalid argument");
  EXPECT_TRUE(sys_.Certs("My").empty());

  sys_.Fail("keyUsable", SysError("Keyset does not exist"), "", 1);
  auto unusable = sys_.importPFX(pfx, "right", "My", "");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Message(), "the imported private key cannot be opened: Keyset does not exist");
  EXPECT_TRUE(sys_.Certs("My").empty()) << "the certificate is removed again";
}

TEST_F(SimStoreTest, ImportWithoutKeyFillsCAAndFails) {
  auto leaf = ossl::ParseCertDER(DEROf(pki_.LeafPEM));
  auto inter = ossl::ParseCertDER(DEROf(pki_.IntermediatePEM));
  ASSERT_TRUE(leaf && inter);
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, leaf->get());
  sk_X509_push(certs, inter->get());
  PKCS12* p12 = PKCS12_create("pw", nullptr, nullptr, nullptr, certs, 0, 0, 0, 0, 0);
  sk_X509_free(certs);
  ASSERT_NE(p12, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  const std::string pfx(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto got = sys_.importPFX(pfx, "pw", "My", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.deploy.pfx_no_key");
  EXPECT_EQ(sys_.Certs("CA").size(), 2u);
  EXPECT_TRUE(sys_.Certs("My").empty());
}

TEST_F(SimStoreTest, LookupsAcceptSpacesAndLowerCase) {
  sys_.AddCert("My", DEROf(pki_.LeafPEM), true);
  const std::string thumb = ThumbOf(pki_.LeafPEM);
  std::string spaced;
  for (std::size_t i = 0; i < thumb.size(); i += 2) spaced += (i ? " " : "") + base::ToLowerASCII(thumb.substr(i, 2));
  EXPECT_TRUE(sys_.hasCert("My", spaced));
  EXPECT_FALSE(sys_.hasCert("Root", thumb));
  EXPECT_FALSE(sys_.hasCert("Nope", thumb)) << "a store that does not exist opens read-only as nothing";
  EXPECT_FALSE(sys_.hasCert("My", thumb.substr(1)));
  EXPECT_TRUE(sys_.deleteCert("My", std::string(40, 'A'))) << "a thumbprint not there is no error";
  EXPECT_EQ(sys_.Certs("My").size(), 1u);
  sys_.Fail("deleteFromStore", SysError(), "My", 1);
  auto refused = sys_.deleteCert("My", thumb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "delete " + thumb + ": Access is denied.");
  EXPECT_TRUE(sys_.deleteCert("My", spaced));
  EXPECT_TRUE(sys_.Certs("My").empty());
}

class SimBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.AddBinding({.Port = 443, .Hash = kOld, .AppID = "{app}", .CertStoreName = "MY", .Flags = 3});
    sys_.AddBinding({.SNI = true, .Host = "www.example.com", .Port = 443, .Hash = kOld});
    sys_.AddBinding({.Family = bindingFamily::IPv6, .Addr = std::vector<std::uint8_t>(16, 0), .Port = 443});
  }
  inline static const std::string kOld = "1111111111111111111111111111111111111111";
  inline static const std::string kNew = "2222222222222222222222222222222222222222";
  base::FakeClock clock_{base::Time{}};
  SimWinSystem sys_{clock_};
};

TEST_F(SimBindingTest, ListsAddressBindingsBeforeSNI) {
  auto got = sys_.sslBindings();
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<sslBinding> want = {
      {.Key = "0.0.0.0:443", .SNI = false, .Hash = kOld},
      {.Key = "[::]:443", .SNI = false, .Hash = ""},
      {.Key = "www.example.com:443", .SNI = true, .Hash = kOld},
  };
  EXPECT_EQ(*got, want);
  SimWinSystem empty(clock_);
  auto none = empty.sslBindings();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  sys_.Fail("querySNI", SysError("The parameter is incorrect."), "", 1);
  EXPECT_EQ(sys_.sslBindings().error().Message(), "query SNI bindings: The parameter is incorrect.");
  sys_.Fail("httpInitialize", SysError("The handle is invalid."), "", 1);
  EXPECT_EQ(sys_.sslBindings().error().Message(), "HttpInitialize: The handle is invalid.");
}

TEST_F(SimBindingTest, RebindKeepsTheOtherSettings) {
  ASSERT_TRUE(sys_.rebind({.Key = "0.0.0.0:443"}, kNew));
  auto b = sys_.Bindings();
  auto it = std::find_if(b.begin(), b.end(), [](const simBinding& x) { return !x.SNI && x.Port == 443 && x.Addr.size() == 4; });
  ASSERT_NE(it, b.end());
  EXPECT_EQ(it->Hash, kNew);
  EXPECT_EQ(it->AppID, "{app}");
  EXPECT_EQ(it->CertStoreName, "MY");
  EXPECT_EQ(it->Flags, 3u);
  EXPECT_EQ(sys_.Changes(), (std::vector<std::string>{"delete 0.0.0.0:443", "set 0.0.0.0:443 " + kNew}));
}

TEST_F(SimBindingTest, RebindRefusals) {
  const struct {
    std::string_view name;
    sslBinding b;
    std::string thumb, key, message;
  } kCases[] = {
      {.name = "spaces", .b = {.Key = "0.0.0.0:443"}, .thumb = "22 22", .key = "err.deploy.thumbprint",
       .message = "invalid thumbprint \"22 22\""},
      {.name = "odd length", .b = {.Key = "0.0.0.0:443"}, .thumb = "222", .key = "err.deploy.thumbprint",
       .message = "invalid thumbprint \"222\""},
      {.name = "control character quoted", .b = {.Key = "0.0.0.0:443"}, .thumb = "2\n", .key = "err.deploy.thumbprint",
       .message = "invalid thumbprint \"2\\n\""},
      {.name = "address key as SNI", .b = {.Key = "0.0.0.0:443", .SNI = true}, .thumb = kNew,
       .key = "err.deploy.binding_missing", .message = "binding 0.0.0.0:443 not found"},
      {.name = "unknown key", .b = {.Key = "0.0.0.0:8443"}, .thumb = kNew,
       .key = "err.deploy.binding_missing", .message = "binding 0.0.0.0:8443 not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = sys_.rebind(c.b, c.thumb);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), c.key);
    EXPECT_EQ(got.error().Message(), c.message);
  }
  EXPECT_TRUE(sys_.Changes().empty());
}

TEST_F(SimBindingTest, FailedSetPutsTheOldHashBack) {
  sys_.Fail("setBinding", SysError("The parameter is incorrect."), "0.0.0.0:443", 1);
  auto got = sys_.rebind({.Key = "0.0.0.0:443"}, kNew);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "set binding: The parameter is incorrect.");
  auto listed = sys_.sslBindings();
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count(listed->begin(), listed->end(), sslBinding{.Key = "0.0.0.0:443", .SNI = false, .Hash = kOld}), 1);
}

TEST_F(SimBindingTest, FailedPutBackIsReported) {
  sys_.Fail("setBinding", SysError("The parameter is incorrect."), "0.0.0.0:443", 2);
  auto got = sys_.rebind({.Key = "0.0.0.0:443"}, kNew);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.deploy.set_binding");
  EXPECT_EQ(got.error().Message(),
            "set binding: The parameter is incorrect.; binding 0.0.0.0:443 could not be restored: The parameter is "
            "incorrect.");
  EXPECT_NE(i18n::ErrorIn("de", got.error()).find("could not be restored"), std::string::npos);
  auto listed = sys_.sslBindings();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u) << "the key is left without a binding";
}

class SimServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.AutoAdvance(1); }
  quorvane::Result<void> Restart(std::string_view name) {
    return sys_.restartService(name, std::chrono::minutes(2), std::chrono::seconds(10));
  }
  base::FakeClock clock_{base::Time{}};
  SimWinSystem sys_{clock_};
};

TEST_F(SimServiceTest, RestartOutcomes) {
  using std::chrono::seconds;
  const struct {
    std::string_view name;
    simService svc;
    std::vector<std::string> changes;
    std::string message;  // empty: success
    simState after;
  } kCases[] = {
      {.name = "stopped starts without a stop",
       .svc = {.Name = "a", .State = simState::Stopped, .StartTakes = seconds(3)},
       .changes = {"start a"}, .message = "", .after = simState::Running},
      {.name = "running stops and starts",
       .svc = {.Name = "b", .State = simState::Running, .StopTakes = seconds(5), .StartTakes = seconds(5)},
       .changes = {"stop b", "start b"}, .message = "", .after = simState::Running},
      {.name = "stops during its start",
       .svc = {.Name = "c", .State = simState::Stopped, .StartTakes = seconds(2), .DiesStarting = true},
       .changes = {"start c"}, .message = "service c stopped while starting", .after = simState::Stopped},
      {.name = "stops after settle",
       .svc = {.Name = "d", .State = simState::Stopped, .DiesAfter = seconds(5)},
       .changes = {"start d"},
       .message = "service d stopped right after its start (see the application event log)",
       .after = simState::Stopped},
      {.name = "stuck in start pending",
       .svc = {.Name = "e", .State = simState::Stopped, .StuckStarting = true},
       .changes = {"start e"}, .message = "service e: still not running after 2m0s", .after = simState::StartPending},
      {.name = "stuck stopping",
       .svc = {.Name = "f", .State = simState::Running, .StopTakes = std::chrono::hours(1)},
       .changes = {"stop f"}, .message = "service f: still not stopped after 2m0s", .after = simState::StopPending},
      {.name = "start pending ignores the failed stop",
       .svc = {.Name = "g", .State = simState::StartPending, .StopTakes = seconds(1)},
       .changes = {}, .message = "service g: still not stopped after 2m0s", .after = simState::StartPending},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimWinSystem sys(clock_);
    sys.AddService(c.svc);
    auto got = sys.restartService(c.svc.Name, std::chrono::minutes(2), std::chrono::seconds(10));
    EXPECT_EQ(got ? "" : got.error().Message(), c.message);
    EXPECT_EQ(sys.Changes(), c.changes);
    EXPECT_EQ(sys.StateOf(c.svc.Name), c.after);
  }
}

TEST_F(SimServiceTest, ControlFailures) {
  sys_.AddService({.Name = "svc", .State = simState::Running});
  sys_.Fail("stopService", SysError(), "svc", 1);
  EXPECT_EQ(Restart("svc").error().Message(), "stop svc: Access is denied.");
  sys_.Fail("startService", SysError(), "svc", 1);
  EXPECT_EQ(Restart("svc").error().Message(), "start svc: Access is denied.");
  EXPECT_EQ(Restart("missing").error().Message(),
            "service missing: The specified service does not exist as an installed service.");
  sys_.Fail("serviceManager", SysError(), "", 1);
  EXPECT_EQ(Restart("svc").error().Message(), "service manager: Access is denied.");
  EXPECT_TRUE(Restart("svc"));
}

TEST_F(SimServiceTest, ServicesNamedMatchesEveryWord) {
  sys_.AddService({.Name = "PRTGCoreServer", .DisplayName = "PRTG Core Server"});
  sys_.AddService({.Name = "lower", .DisplayName = "prtg application server"});
  sys_.AddService({.Name = "around", .DisplayName = "Paessler PRTG Application Server Service"});
  sys_.AddService({.Name = "broken", .DisplayName = "PRTG Application Server"});
  sys_.Fail("serviceConfig", SysError(), "broken");
  EXPECT_EQ(sys_.servicesNamed({"PRTG", "Application Server"}), (std::vector<std::string>{"lower", "around"}));
  EXPECT_EQ(sys_.servicesNamed({}).size(), 3u);
  EXPECT_TRUE(sys_.serviceExists("lower"));
  EXPECT_FALSE(sys_.serviceExists("Lower"));
  sys_.Fail("serviceManager", SysError(), "", 1);
  EXPECT_TRUE(sys_.servicesNamed({"PRTG"}).empty());
}

}  // namespace
}  // namespace quorvane::deploy
