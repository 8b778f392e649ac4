#include "deploy/script_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pkcs12.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/wait_testing.h"
#include "deploy/target_testing.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::ReadText;

// "NAME=value" and "file MODE" lines of the probe script, as a map.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t sep = line.find_first_of("= ");
    if (sep != std::string::npos) out[line.substr(0, sep)] = line.substr(sep + 1);
    start = end + 1;
  }
  return out;
}

class ScriptTargetTest : public testing::TargetTest {
 protected:
  Bundle MakeBundle(std::string issuer) const { return testing::BundleOf(pki_, std::move(issuer)); }

  ScriptDeployer target_;
};

TEST_F(ScriptTargetTest, ValidatesCommandAndShell) {
  const struct {
    std::string_view name;
    Options options;
    std::string key;  // empty: valid
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "no command", .options = Options::object(), .key = "err.deploy.required", .args = {"script", "command"}},
      {.name = "empty command", .options = {{"command", ""}}, .key = "err.deploy.required", .args = {"script", "command"}},
      {.name = "command as number", .options = {{"command", 7}}, .key = "err.deploy.required", .args = {"script", "command"}},
      {.name = "unknown shell", .options = {{"command", "true"}, {"shell", "zsh"}}, .key = "err.deploy.shell", .args = {"zsh"}},
      {.name = "shell in capitals", .options = {{"command", "true"}, {"shell", "Bash"}}, .key = "err.deploy.shell", .args = {"Bash"}},
      {.name = "bash", .options = {{"command", "true"}, {"shell", "bash"}}, .key = "", .args = {}},
      {.name = "shell not text counts as empty", .options = {{"command", "true"}, {"shell", 3}}, .key = "", .args = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ExpectOutcome(target_.Validate(c.options), c.key, c.args);
  }
}

TEST_F(ScriptTargetTest, HandsTheMaterialOverInAPrivateFolder) {
  const struct {
    std::string_view name;
    Options extra;
    std::string issuer;
    std::string want_pfx_password;
    bool want_pfx, want_chain;
  } kCases[] = {
      {.name = "plain", .extra = Options::object(), .issuer = pki_.IntermediatePEM, .want_pfx_password = "",
       .want_pfx = false, .want_chain = true},
      {.name = "pfx with password", .extra = {{"export_pfx", "yes"}, {"pfx_password", "Pfx-pw.1"}},
       .issuer = pki_.IntermediatePEM, .want_pfx_password = "Pfx-pw.1", .want_pfx = true, .want_chain = true},
      {.name = "pfx without password, no chain", .extra = {{"export_pfx", true}}, .issuer = "",
       .want_pfx_password = "", .want_pfx = true, .want_chain = false},
      {.name = "password without export_pfx", .extra = {{"export_pfx", "Yes"}, {"pfx_password", "unused"}},
       .issuer = "", .want_pfx_password = "", .want_pfx = false, .want_chain = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path out = Path("env.txt"), pfx_copy = Path("copy.pfx");
    fs::remove(pfx_copy);
    // The probe lists the variables, the folder's and files' modes, and keeps a copy of the PFX.
    Options options = {{"command", "{ env | grep '^QUORVANE_'; d=$(dirname \"$QUORVANE_CERT_PATH\"); "
                                   "echo \"dir $d\"; stat -c 'mode %a' \"$d\"; "
                                   "for f in \"$d\"/*; do stat -c \"$(basename \"$f\") %a\" \"$f\"; done; } > '" +
                                       out.string() + "'; "
                                   "[ -z \"$QUORVANE_PFX_PATH\" ] || cp \"$QUORVANE_PFX_PATH\" '" + pfx_copy.string() + "'"}};
    options.update(c.extra);
    auto r = target_.Deploy(ctx_, MakeBundle(c.issuer), options);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "script for example.com completed");
    auto seen = Lines(ReadText(out));
    const fs::path dir = seen["dir"];
    EXPECT_TRUE(dir.filename().string().starts_with("quorvane-script-")) << dir;
    EXPECT_FALSE(fs::exists(dir)) << "the folder is removed after the run";
    EXPECT_EQ(seen["mode"], "700");
    EXPECT_EQ(seen["QUORVANE_DOMAIN"], "example.com");
    EXPECT_EQ(seen["QUORVANE_CERT_PATH"], (dir / "cert.pem").string());
    EXPECT_EQ(seen["QUORVANE_KEY_PATH"], (dir / "privkey.pem").string());
    EXPECT_EQ(seen["QUORVANE_CHAIN_PATH"], (dir / "chain.pem").string()) << "set also without a chain";
    EXPECT_EQ(seen["QUORVANE_FULLCHAIN_PATH"], (dir / "fullchain.pem").string());
    EXPECT_EQ(seen["QUORVANE_PFX_PATH"], c.want_pfx ? (dir / "cert.pfx").string() : "");
    EXPECT_EQ(seen["QUORVANE_PFX_PASSWORD"], c.want_pfx_password);
    EXPECT_TRUE(seen.contains("QUORVANE_PFX_PASSWORD")) << "present, if empty";
    EXPECT_EQ(seen["cert.pem"], "644");
    EXPECT_EQ(seen["privkey.pem"], "600");
    EXPECT_EQ(seen["fullchain.pem"], "644");
    EXPECT_EQ(seen.contains("chain.pem"), c.want_chain);
    if (c.want_chain) { EXPECT_EQ(seen["chain.pem"], "644"); }
    EXPECT_EQ(seen.contains("cert.pfx"), c.want_pfx);
    if (!c.want_pfx) continue;
    EXPECT_EQ(seen["cert.pfx"], "600");
    // The PFX opens with the option's password (empty when none was given).
    std::string der = ReadText(pfx_copy);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(PKCS12_verify_mac(p12, c.want_pfx_password.c_str(), -1), 1);
    PKCS12_free(p12);
  }
}

TEST_F(ScriptTargetTest, FailuresReportTheOutputAndRemoveTheFolder) {
  const fs::path where = Path("where.txt"), started = Path("started");
  const std::string record = "echo \"$QUORVANE_CERT_PATH\" > '" + where.string() + "'; ";
  const struct {
    std::string_view name;
    Options options;
    std::string want_output;  // the output argument of the error
    bool ran;
  } kCases[] = {
      {.name = "non-zero exit", .options = {{"command", record + "echo out; echo err >&2; exit 3"}},
       .want_output = "out\nerr\n", .ran = true},
      // A killed run's output is not collected: only the cause is reported.
      {.name = "time limit", .options = {{"command", record + "echo begun; sleep 60"}, {"timeout_seconds", "1"}},
       .want_output = "", .ran = true},
      {.name = "zero limit never starts", .options = {{"command", record + "touch '" + started.string() + "'"},
                                                       {"timeout_seconds", 0}},
       .want_output = "", .ran = false},
      {.name = "negative limit never starts", .options = {{"command", record}, {"timeout_seconds", "-5"}},
       .want_output = "", .ran = false},
      {.name = "bash runs it", .options = {{"command", "[[ -n $BASH_VERSION ]] && echo bash; exit 4"}, {"shell", "bash"}},
       .want_output = "bash\n", .ran = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(where);
    auto r = target_.Deploy(ctx_, MakeBundle(""), c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.script_failed");
    ASSERT_FALSE(ArgsOf(r.error()).empty());
    EXPECT_EQ(ArgsOf(r.error())[0], c.want_output);
    EXPECT_EQ(fs::exists(where), c.ran);
    EXPECT_FALSE(fs::exists(started));
    if (c.ran) { EXPECT_FALSE(fs::exists(fs::path(ReadText(where)).parent_path())) << "folder left behind"; }
  }
}

TEST_F(ScriptTargetTest, CancellationKillsTheCommandAndRemovesTheFolder) {
  const fs::path where = Path("where.txt");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel] {
    EXPECT_TRUE(base::testing::Eventually([&] { return !ReadText(where).empty(); }, "the script has started"));
    cancel();
  });
  auto r = target_.Deploy(ctx, MakeBundle(""),
                          {{"command", "echo \"$QUORVANE_CERT_PATH\" > '" + where.string() + "'; sleep 600"}});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.script_failed");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(ReadText(where)).parent_path()));
}

TEST_F(ScriptTargetTest, SuccessDropsTheOutput) {
  auto r = target_.Deploy(ctx_, MakeBundle(""), {{"command", "echo noise >&2; echo more"}, {"timeout_seconds", "30"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "script for example.com completed");
  EXPECT_TRUE(r->Text.Empty());
}

TEST_F(ScriptTargetTest, RefusesADomainNoHostNameCarries) {
  const fs::path started = Path("started");
  Bundle b = MakeBundle("");
  b.Domain = "x$(id)";
  auto r = target_.Deploy(ctx_, b, {{"command", "touch '" + started.string() + "'"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.script_failed");
  EXPECT_NE(r.error().Message().find("no command runs with it"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(fs::exists(started));
}

}  // namespace
}  // namespace quorvane::deploy
