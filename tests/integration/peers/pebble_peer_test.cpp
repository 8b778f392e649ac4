#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/http_client.h"
#include "peers/pebble.h"

namespace quorvane::peers {
namespace {

TEST(PebblePeerTest, ServesDirectoryOverVerifiedHTTPS) {
  if (!HaveProgram("pebble")) GTEST_SKIP() << "pebble is not installed (scripts/setup.sh installs it)";
  auto dns = ChallTestSrv::Start();
  ASSERT_TRUE(dns) << dns.error().Message();
  auto pebble = Pebble::Start({.DNSServer = (*dns)->DNSAddr()});
  ASSERT_TRUE(pebble) << pebble.error().Message();

  auto resp = Fetch({.URL = (*pebble)->DirectoryURL(), .CAFile = (*pebble)->TLSCAFile()});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  auto dir = nlohmann::json::parse(resp->Body, nullptr, false);
  ASSERT_TRUE(dir.is_object()) << resp->Body;
  for (const char* key : {"newAccount", "newNonce", "newOrder", "revokeCert", "keyChange"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(dir.contains(key));
    EXPECT_TRUE(dir[key].get<std::string>().starts_with("https://127.0.0.1:" + std::to_string((*pebble)->ACMEPort())));
  }
}

TEST(PebblePeerTest, RefusesUnverifiedCertificate) {
  if (!HaveProgram("pebble")) GTEST_SKIP() << "pebble is not installed";
  auto dns = ChallTestSrv::Start();
  ASSERT_TRUE(dns) << dns.error().Message();
  auto pebble = Pebble::Start({.DNSServer = (*dns)->DNSAddr()});
  ASSERT_TRUE(pebble) << pebble.error().Message();
  // The system trust store does not know pebble's CA.
  auto resp = Fetch({.URL = (*pebble)->DirectoryURL(), .CAFile = "/etc/ssl/certs/ca-certificates.crt"});
  EXPECT_FALSE(resp);
}

TEST(PebblePeerTest, ExternalAccountBindingModePrintsKey) {
  if (!HaveProgram("pebble")) GTEST_SKIP() << "pebble is not installed";
  auto dns = ChallTestSrv::Start();
  ASSERT_TRUE(dns) << dns.error().Message();
  auto pebble = Pebble::Start({.DNSServer = (*dns)->DNSAddr(), .ExternalAccountBinding = true});
  ASSERT_TRUE(pebble) << pebble.error().Message();
  EXPECT_EQ((*pebble)->EABKeyID(), "kid-1");
  EXPECT_EQ((*pebble)->EABHMACKey().size(), 43u);
  auto resp = Fetch({.URL = (*pebble)->DirectoryURL(), .CAFile = (*pebble)->TLSCAFile()});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto dir = nlohmann::json::parse(resp->Body, nullptr, false);
  EXPECT_EQ(dir["meta"]["externalAccountRequired"], true);
}

}  // namespace
}  // namespace quorvane::peers
