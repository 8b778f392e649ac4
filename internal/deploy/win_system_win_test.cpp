#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/cert_store.h"
#include "deploy/material.h"
#include "deploy/truststore_deployer_internal.h"
#include "deploy/win_system.h"
#include "deploy/win_system_sim_win.h"
#include "deploy/win_system_win.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::KeyOf;
using testing::MadeCert;
using testing::MakeCert;
using testing::simSslRecord;
using testing::SimHttpStore;
using testing::AddressRecord;
using testing::HostRecord;

// A thumbprint as an administrator might paste it: lower case, in pairs.
std::string Spaced(std::string_view thumb) {
  std::string out;
  for (std::size_t i = 0; i < thumb.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += base::ToLowerASCII(thumb.substr(i, 2));
  }
  return out;
}

// Wine's PFX import records its keys without the machine key set's flag,
// so a key imported there does not open again; the current user's key set
// works there end to end, and the layer treats both locations alike. Wine
// also leaves a container's CA certificates out of the imported store, so
// their way into "CA" is the simulation's to show
// (SimStoreTest.ImportPutsTheLeafInTheStoreAndTheChainInCA).
std::shared_ptr<const winSystem> UserSystem() { return newLiveWinSystem(true); }

std::string FriendlyNameIn(std::string_view store, std::string_view thumbprint) {
  auto s = certStore::open(store, storeLocation::CurrentUser, storeAccess::ReadOnly);
  if (!s) return "(no store: " + s.error().Message() + ")";
  auto name = s->friendlyName(thumbprint);
  return name ? *name : "(" + name.error().Message() + ")";
}

TEST(LiveWinSystemTest, PFXImportLookupAndDeletion) {
  auto sys = UserSystem();
  const MadeCert ca = MakeCert({.CN = "Quorvane Live Test CA", .CA = true});
  const MadeCert leaf = MakeCert({.CN = "live.example", .Issuer = &ca, .DNS = {"live.example"}, .RSA = true});
  // Wine's crypt32 reads RSA keys under the legacy encryption only.
  auto pfx = EncodePFX("pw", PFXEncoding::Legacy, leaf.PEM, leaf.KeyPEM, ca.PEM);
  ASSERT_TRUE(pfx) << pfx.error().Message();

  auto thumb = sys->importPFX(*pfx, "pw", "My", "Quorvane live test");
  ASSERT_TRUE(thumb) << thumb.error().Message();
  EXPECT_EQ(*thumb, leaf.Thumbprint);
  EXPECT_TRUE(sys->hasCert("My", Spaced(leaf.Thumbprint)));
  EXPECT_EQ(FriendlyNameIn("My", leaf.Thumbprint), "Quorvane live test");
  EXPECT_FALSE(sys->hasCert("My", ca.Thumbprint)) << "only the keyed certificate goes to the target store";
  auto again = sys->importPFX(*pfx, "pw", "My", "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, leaf.Thumbprint) << "a second import replaces the first";

  ASSERT_TRUE(sys->deleteCert("My", leaf.Thumbprint));
  EXPECT_FALSE(sys->hasCert("My", leaf.Thumbprint));
  EXPECT_TRUE(sys->deleteCert("My", leaf.Thumbprint)) << "a missing certificate is no error";
}

// The friendly name is a label only: one that cannot be set (here text the
// store cannot take) leaves the certificate imported and usable, not a
// failed import with the certificate left behind.
TEST(LiveWinSystemTest, FriendlyNameThatCannotBeSetLeavesTheImportWhole) {
  auto sys = UserSystem();
  const MadeCert leaf = MakeCert({.CN = "named.example", .RSA = true});
  auto pfx = EncodePFX("pw", PFXEncoding::Legacy, leaf.PEM, leaf.KeyPEM, "");
  ASSERT_TRUE(pfx) << pfx.error().Message();
  const struct {
    std::string_view name, friendly, want;
  } kCases[] = {
      {.name = "a name is set", .friendly = "Quorvane \xc3\xa4 test", .want = "Quorvane \xc3\xa4 test"},
      {.name = "a name that is no text", .friendly = "bad \xff name", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto thumb = sys->importPFX(*pfx, "pw", "My", c.friendly);
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_EQ(*thumb, leaf.Thumbprint);
    EXPECT_TRUE(sys->hasCert("My", leaf.Thumbprint));
    if (!c.want.empty()) {
      EXPECT_EQ(FriendlyNameIn("My", leaf.Thumbprint), c.want);
    }
    auto store = certStore::open("My", storeLocation::CurrentUser, storeAccess::ReadOnly);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_TRUE(keyUsable(*store, leaf.Thumbprint));
  }
  ASSERT_TRUE(sys->deleteCert("My", leaf.Thumbprint));
}

// In the machine's key set, where wine's keys do not open again, an import
// either ends with a usable key or takes its certificate back out: never a
// failure that leaves the certificate behind.
TEST(LiveWinSystemTest, MachineImportIsUsableOrTakenBack) {
  auto sys = newWinSystem();
  const MadeCert leaf = MakeCert({.CN = "machine.example", .RSA = true});
  auto pfx = EncodePFX("pw", PFXEncoding::Legacy, leaf.PEM, leaf.KeyPEM, "");
  ASSERT_TRUE(pfx) << pfx.error().Message();
  auto thumb = sys->importPFX(*pfx, "pw", "My", "Quorvane machine test");
  if (!thumb) {
    EXPECT_EQ(KeyOf(thumb.error()), "err.deploy.key_unusable") << thumb.error().Message();
    EXPECT_FALSE(sys->hasCert("My", leaf.Thumbprint)) << "an unusable import is taken back";
    return;
  }
  EXPECT_EQ(*thumb, leaf.Thumbprint);
  auto store = certStore::open("My", storeLocation::LocalMachine, storeAccess::ReadOnly);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_TRUE(keyUsable(*store, leaf.Thumbprint));
  ASSERT_TRUE(sys->deleteCert("My", leaf.Thumbprint));
}

TEST(LiveWinSystemTest, PFXImportRefusals) {
  auto sys = newWinSystem();
  const MadeCert leaf = MakeCert({.CN = "refused.example", .RSA = true});
  auto pfx = EncodePFX("pw", PFXEncoding::Legacy, leaf.PEM, leaf.KeyPEM, "");
  ASSERT_TRUE(pfx) << pfx.error().Message();
  const struct {
    std::string_view name;
    std::string pfx, password;
    std::string want_key;
  } kBad[] = {
      {.name = "wrong password", .pfx = *pfx, .password = "other", .want_key = "err.deploy.read_pfx"},
      {.name = "no container", .pfx = "not a pfx", .password = "pw", .want_key = "err.deploy.read_pfx"},
      {.name = "NUL in the password", .pfx = *pfx, .password = std::string("p\0w", 3), .want_key = "err.deploy.read_pfx"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto bad = sys->importPFX(c.pfx, c.password, "My", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(KeyOf(bad.error()), c.want_key) << bad.error().Message();
  }
  EXPECT_FALSE(sys->hasCert("No Such Store", leaf.Thumbprint)) << "read-only opens make no store";
}

TEST(LiveWinSystemTest, TrustStoresTakeCertificatesOnce) {
  auto stores = newTrustStores();
  auto sys = newWinSystem();
  const MadeCert root = MakeCert({.CN = "Quorvane Live Root", .CA = true});
  ASSERT_TRUE(stores->addCert("Root", root.DER));
  ASSERT_TRUE(stores->addCert("Root", root.DER)) << "a copy already there is kept";
  EXPECT_TRUE(sys->hasCert("Root", root.Thumbprint));
  auto bad = stores->addCert("Root", "not a certificate");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.deploy.parse_cert");
  ASSERT_TRUE(sys->deleteCert("Root", root.Thumbprint));
}

TEST(LiveWinSystemTest, ServicesOfTheManager) {
  auto sys = newWinSystem();
  EXPECT_FALSE(sys->serviceExists("quorvane-no-such-service"));
  EXPECT_TRUE(sys->servicesNamed({"quorvane-no-such-display-name"}).empty());
  auto missing = sys->restartService("quorvane-no-such-service", std::chrono::seconds(1), std::chrono::seconds(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.deploy.service") << missing.error().Message();
}

// Wine's httpapi accepts every change and lists no record, so the bindings
// are read and changed here over the simulated configuration store, in the
// Windows record layout, through the live layer's own code.
class LiveBindingsTest : public ::testing::Test {
 protected:
  LiveBindingsTest() : http_(std::make_shared<SimHttpStore>()), sys_(newLiveWinSystem(false, http_)) {}
  ~LiveBindingsTest() override { EXPECT_EQ(http_->OpenSessions(), 0) << "every session is terminated"; }

  std::shared_ptr<SimHttpStore> http_;
  std::shared_ptr<const winSystem> sys_;
};

std::string Bytes(std::string_view hex) { return decodeThumbprint(hex); }

const std::string kOld(40, 'A');
const std::string kNew(40, 'B');

// A binding with every setting an administrator may have given it: the
// client certificates it asks for, the trust list of their issuers and
// the revocation checks.
simSslRecord Configured(simSslRecord r) {
  r.AppId = GUID{0x4dc3e181, 0xe14b, 0x4a21, {0xb0, 0x22, 0x59, 0xfc, 0x66, 0x9b, 0x09, 0x14}};
  r.CertStoreName = L"MY";
  r.CertCheckMode = 4;
  r.RevocationFreshnessTime = 3600;
  r.RevocationUrlRetrievalTimeout = 15000;
  r.CtlIdentifier = L"Quorvane Client Issuers";
  r.CtlStoreName = L"Root";
  r.Flags = HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT;
  return r;
}

TEST_F(LiveBindingsTest, ListsAddressBindingsThenHostBindings) {
  auto none = sys_->sslBindings();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  http_->Add(HostRecord(L"www.example", 443, Bytes(kOld)));
  http_->Add(AddressRecord({0, 0, 0, 0}, 443, Bytes(kOld)));
  http_->Add(AddressRecord(std::vector<std::uint8_t>(16, 0), 443, Bytes(kNew)));
  http_->Add(AddressRecord({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 8443));
  http_->Add(AddressRecord({10, 0, 0, 1}, 65535, Bytes(kNew)));
  auto listed = sys_->sslBindings();
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<sslBinding> want = {
      {.Key = "0.0.0.0:443", .SNI = false, .Hash = kOld},
      {.Key = "[::]:443", .SNI = false, .Hash = kNew},
      {.Key = "10.0.0.1:8443", .SNI = false, .Hash = ""},
      {.Key = "10.0.0.1:65535", .SNI = false, .Hash = kNew},
      {.Key = "www.example:443", .SNI = true, .Hash = kOld},
  };
  EXPECT_EQ(*listed, want);
}

TEST_F(LiveBindingsTest, WhatLiesOutsideTheAnswerReadsAsEmpty) {
  simSslRecord address = AddressRecord({10, 0, 0, 1}, 443, Bytes(kOld));
  address.Stray = true;
  simSslRecord host = HostRecord(L"www.example", 8443, Bytes(kOld));
  host.Stray = true;
  http_->Add(address);
  http_->Add(host);
  auto listed = sys_->sslBindings();
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<sslBinding> want = {{.Key = "", .SNI = false, .Hash = ""},
                                        {.Key = ":8443", .SNI = true, .Hash = ""}};
  EXPECT_EQ(*listed, want);
}

TEST_F(LiveBindingsTest, RebindChangesOnlyTheHash) {
  const simSslRecord kRecords[] = {Configured(AddressRecord({0, 0, 0, 0}, 443, Bytes(kOld))),
                                   Configured(HostRecord(L"www.example", 443, Bytes(kOld)))};
  for (const auto& before : kRecords) {
    SCOPED_TRACE(before.SNI ? "host binding" : "address binding");
    http_ = std::make_shared<SimHttpStore>();
    sys_ = newLiveWinSystem(false, http_);
    http_->Add(before);
    http_->Add(AddressRecord({0, 0, 0, 0}, 8443, Bytes(kOld)));
    auto listed = sys_->sslBindings();
    ASSERT_TRUE(listed) << listed.error().Message();
    const sslBinding& target = before.SNI ? listed->back() : listed->front();
    ASSERT_TRUE(sys_->rebind(target, base::ToLowerASCII(kNew)));
    simSslRecord want = before;
    want.Hash = Bytes(kNew);
    auto records = http_->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::count(records.begin(), records.end(), want) == 1) << "every other setting stays";
    EXPECT_TRUE(std::count(records.begin(), records.end(), AddressRecord({0, 0, 0, 0}, 8443, Bytes(kOld))) == 1)
        << "the other binding is not touched";
  }
}

TEST_F(LiveBindingsTest, EachFailureHasItsOwnErrorAndKeepsTheBinding) {
  const simSslRecord kBefore = Configured(AddressRecord({0, 0, 0, 0}, 443, Bytes(kOld)));
  const sslBinding kBinding{.Key = "0.0.0.0:443", .SNI = false, .Hash = kOld};
  const struct {
    std::string_view name;
    std::string_view op;
    HTTP_SERVICE_CONFIG_ID kind;
    int times;
    sslBinding binding;
    std::string thumbprint;
    std::string want_key;
    bool gone;  // the binding could not be put back
  } kCases[] = {
      {"spaces in the thumbprint", "", {}, 0, kBinding, "BB " + kNew.substr(2), "err.deploy.thumbprint", false},
      {"address key asked as a host binding", "", {}, 0, {.Key = "0.0.0.0:443", .SNI = true}, kNew,
       "err.deploy.binding_missing", false},
      {"address records not listed", "query", HttpServiceConfigSSLCertInfo, -1, kBinding, kNew,
       "err.deploy.query_ssl", false},
      {"host records not listed", "query", kConfigSslSniCertInfo, -1, {.Key = "0.0.0.0:8443", .SNI = false}, kNew,
       "err.deploy.query_sni", false},
      {"delete refused", "remove", HttpServiceConfigSSLCertInfo, -1, kBinding, kNew, "err.deploy.remove_binding",
       false},
      {"new hash refused, old one put back", "set", HttpServiceConfigSSLCertInfo, 1, kBinding, kNew,
       "err.deploy.set_binding", false},
      {"every set refused", "set", HttpServiceConfigSSLCertInfo, -1, kBinding, kNew, "err.deploy.set_binding", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<SimHttpStore>();
    sys_ = newLiveWinSystem(false, http_);
    http_->Add(kBefore);
    if (!c.op.empty()) http_->Fail(c.op, ERROR_ACCESS_DENIED, c.kind, c.times);
    auto r = sys_->rebind(c.binding, c.thumbprint);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.want_key) << r.error().Message();
    if (c.gone) {
      EXPECT_TRUE(http_->Records().empty());
      EXPECT_NE(r.error().Message().find("could not be restored"), std::string::npos) << r.error().Message();
    } else {
      EXPECT_EQ(http_->Records(), std::vector<simSslRecord>{kBefore});
    }
  }
}

TEST_F(LiveBindingsTest, ListingFailures) {
  http_->Add(AddressRecord({0, 0, 0, 0}, 443, Bytes(kOld)));
  http_->Fail("initialize", ERROR_ACCESS_DENIED, {}, 1);
  auto init = sys_->sslBindings();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message().rfind("HttpInitialize: ", 0), 0u) << init.error().Message();
  http_->Fail("query", ERROR_ACCESS_DENIED, kConfigSslSniCertInfo, 1);
  auto sni = sys_->sslBindings();
  ASSERT_FALSE(sni);
  EXPECT_EQ(KeyOf(sni.error()), "err.deploy.query_sni") << sni.error().Message();
}

}  // namespace
}  // namespace quorvane::deploy
