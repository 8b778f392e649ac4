#include "deploy/template_deployer_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pkcs12.h>

#include <filesystem>

#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "deploy/http_sink_testing.h"
#include "deploy/material.h"
#include "deploy/target_testing.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::ReadText;

// A template of one step as JSON, which the target reads as YAML.
std::string OneStep(const nlohmann::json& step) { return nlohmann::json{{"steps", {step}}}.dump(); }

class TemplateTargetTest : public testing::TargetTest {
 protected:
  Bundle MakeBundle() const { return testing::BundleOf(pki_, pki_.IntermediatePEM); }
  quorvane::Result<Result> Run(const Options& options) const { return target_.Deploy(ctx_, MakeBundle(), options); }

  templateDeployer target_{"template"};
};

TEST_F(TemplateTargetTest, ValidatesTheSteps) {
  // Each level refers to the one before nine times: 9^12 nodes if expanded.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 12; i++) {
    std::string p = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p + ", " + p + ", " + p + ", " + p + ", " +
              p + ", " + p + ", " + p + ", " + p + ", " + p + "]\n";
  }
  const struct {
    std::string_view name;
    Options options;
    std::string key;  // empty: valid
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "no template", .options = Options::object(), .key = "err.deploy.required", .args = {"template", "template"}},
      {.name = "template not text", .options = {{"template", 5}}, .key = "err.deploy.required", .args = {"template", "template"}},
      {.name = "no steps", .options = {{"template", "steps: []"}}, .key = "err.deploy.template_empty", .args = {"template"}},
      {.name = "no steps key", .options = {{"template", "other: 1"}}, .key = "err.deploy.template_empty", .args = {"template"}},
      {.name = "second step sets both",
       .options = {{"template", "steps:\n- command: {run: 'true'}\n- http: {url: x}\n  command: {run: x}\n"}},
       .key = "err.deploy.template_step", .args = {"template", "2"}},
      {.name = "step sets neither", .options = {{"template", "steps:\n- name: lonely\n"}},
       .key = "err.deploy.template_step", .args = {"template", "1"}},
      {.name = "not YAML", .options = {{"template", "steps: [unclosed"}}, .key = "err.deploy.template_parse", .args = {}},
      {.name = "step not a mapping", .options = {{"template", "steps: [just text]"}}, .key = "err.deploy.template_parse",
       .args = {}},
      {.name = "deep nesting", .options = {{"template", "steps: " + std::string(100000, '[')}},
       .key = "err.deploy.template_parse", .args = {}},
      {.name = "ten MiB", .options = {{"template", "steps:\n" + std::string(10 << 20, '#')}},
       .key = "err.deploy.template_parse", .args = {}},
      {.name = "aliases as steps", .options = {{"template", laughs + "steps: *a12\n"}},
       .key = "err.deploy.template_parse", .args = {}},
      {.name = "aliases under an unknown key",
       .options = {{"template", laughs + "steps:\n- command: {run: 'true'}\n  extra: *a12\n"}}, .key = "", .args = {}},
      {.name = "JSON", .options = {{"template", OneStep({{"http", {{"url", "http://x/"}}}, {"ignored", 1}})}},
       .key = "", .args = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = target_.Validate(c.options);
    testing::ExpectOutcome(v, c.key, c.args);
    if (c.key == "err.deploy.template_parse") { EXPECT_EQ(ArgsOf(v.error()).at(0), "template"); }
  }
}

TEST_F(TemplateTargetTest, FillsThePlaceholders) {
  const Bundle b = MakeBundle();
  const Options options = {{"port", "8443"}, {"number", 8443}, {"domain", "evil.example"}, {"pfx_password", "Pw.1"},
                           {"template", "steps: []"}};
  const texttmpl::Data data = templateData(options, b);
  const std::string fullchain = fullchainPEM(b.CertificatePEM, b.IssuerPEM);
  const struct {
    std::string_view name, text;
    std::string want;  // empty: a rendering error
  } kCases[] = {
      {.name = "domain not overridden", .text = "{{.domain}}", .want = "example.com"},
      {.name = "text option", .text = "{{ .port }}", .want = "8443"},
      {.name = "certificate", .text = "{{.cert_pem}}", .want = b.CertificatePEM},
      {.name = "key", .text = "{{.key_pem}}", .want = pki_.LeafKeyPEM},
      {.name = "chain", .text = "{{.chain_pem}}", .want = b.IssuerPEM},
      {.name = "full chain", .text = "{{.fullchain_pem}}", .want = fullchain},
      {.name = "base64", .text = "{{.cert_base64}}|{{.key_base64}}|{{.chain_base64}}",
       .want = base::EncodeBase64(b.CertificatePEM) + "|" + base::EncodeBase64(pki_.LeafKeyPEM) + "|" +
               base::EncodeBase64(b.IssuerPEM)},
      {.name = "full chain base64", .text = "{{.fullchain_b64}}", .want = base::EncodeBase64(fullchain)},
      {.name = "the template itself", .text = "{{.template}}", .want = "steps: []"},
      {.name = "pfx password", .text = "{{.pfx_password}}", .want = "Pw.1"},
      {.name = "if on a key", .text = "{{if .port}}p{{else}}n{{end}}", .want = "p"},
      {.name = "no _base64 for the full chain", .text = "{{.fullchain_base64}}", .want = ""},
      {.name = "number option absent", .text = "{{.number}}", .want = ""},
      {.name = "unclosed action", .text = "{{.domain", .want = ""},
      {.name = "function", .text = "{{printf \"%s\" .domain}}", .want = ""},
      {.name = "pipeline", .text = "{{.domain | len}}", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = render(c.text, data);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << *r;
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // A chain already in the certificate text is not repeated.
  Bundle acme = MakeBundle();
  acme.CertificatePEM += acme.IssuerPEM;
  EXPECT_EQ(templateData(Options::object(), acme).at("fullchain_pem"), acme.CertificatePEM);
}

TEST_F(TemplateTargetTest, EncodesThePFXWithItsOptions) {
  const struct {
    std::string_view name;
    Options options;
    std::string password;
    int mac_nid;
  } kCases[] = {
      {.name = "modern", .options = {{"pfx_password", "Pw.1"}}, .password = "Pw.1", .mac_nid = NID_sha256},
      {.name = "legacy", .options = {{"pfx_legacy", "on"}}, .password = "", .mac_nid = NID_sha1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto der = base::DecodeBase64(templateData(c.options, MakeBundle()).at("pfx_base64"));
    ASSERT_TRUE(der);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(PKCS12_verify_mac(p12, c.password.c_str(), -1), 1);
    const X509_ALGOR* alg = nullptr;
    PKCS12_get0_mac(nullptr, &alg, nullptr, nullptr, p12);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(obj), c.mac_nid);
    PKCS12_free(p12);
  }
  Bundle broken = MakeBundle();
  broken.PrivateKeyPEM = base::Secret(std::string("no key"));
  EXPECT_EQ(templateData(Options::object(), broken).at("pfx_base64"), "") << "empty when the encoding fails";
}

TEST_F(TemplateTargetTest, SendsHTTPStepsAsWritten) {
  testing::HTTPSink sink;
  const struct {
    std::string_view name;
    nlohmann::json http;
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> header;  // fields beyond Host and Content-Length
  } kCases[] = {
      {.name = "defaults", .http = {{"url", sink.URL("/plain")}}, .method = "POST", .body = "", .header = {}},
      {.name = "lower-case method, headers and body",
       .http = {{"method", "put"}, {"url", sink.URL("/put?d={{.domain}}")}, {"body", "cn={{.domain}}"},
                {"headers", {{"X-Domain", "{{.domain}}"}, {"Content-Type", "text/plain"}}}},
       .method = "put", .body = "cn=example.com",
       .header = {{"Content-Type", "text/plain"}, {"X-Domain", "example.com"}}},
      {.name = "get", .http = {{"method", "GET"}, {"url", sink.URL("/get")}}, .method = "GET", .body = "", .header = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink.Seen().size();
    auto r = Run({{"template", OneStep({{"http", c.http}})}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "template template deployed for example.com (1 steps)");
    auto seen = sink.Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Method, c.method);
    EXPECT_EQ(seen.back().Body, c.body);
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& [k, v] : seen.back().Header) {
      if (!base::EqualFoldASCII(k, "Host") && !base::EqualFoldASCII(k, "Content-Length")) extra.emplace_back(k, v);
    }
    EXPECT_EQ(extra, c.header) << "no Accept and no form content type of libcurl's own";
  }
}

TEST_F(TemplateTargetTest, JudgesHTTPAnswers) {
  testing::HTTPSink sink;
  testing::HTTPSink secure(&testing::ServerPKI());
  const struct {
    std::string_view name;
    nlohmann::json http;
    std::string want_error;  // empty: success; else a text the error holds
    std::string want_de = "";  // when set, a text the German rendering holds
  } kCases[] = {
      {.name = "202 only, got 200", .http = {{"url", sink.URL("/status/200")}, {"success_codes", {202}}},
       .want_error = "template: step 1: HTTP 200: reply"},
      {.name = "500 listed", .http = {{"url", sink.URL("/status/500")}, {"success_codes", {500, 503}}}, .want_error = ""},
      {.name = "299 by default", .http = {{"url", sink.URL("/status/299")}}, .want_error = ""},
      {.name = "300 not by default", .http = {{"url", sink.URL("/status/300")}}, .want_error = "HTTP 300: reply",
       .want_de = "HTTP-Status 300: reply"},
      {.name = "redirect followed", .http = {{"url", sink.URL("/redirect/302?to=/status/201")}}, .want_error = ""},
      {.name = "untrusted certificate", .http = {{"url", secure.URL("/x")}}, .want_error = "certificate"},
      {.name = "skip verify", .http = {{"url", secure.URL("/x")}, {"insecure_skip_verify", true}}, .want_error = ""},
      {.name = "missing placeholder in url", .http = {{"url", sink.URL("/{{.nope}}")}},
       .want_error = "render url: template: tmpl:1: map has no entry for key \"nope\""},
      {.name = "missing placeholder in body", .http = {{"url", sink.URL("/")}, {"body", "{{.nope}}"}},
       .want_error = "render body"},
      {.name = "missing placeholder in header", .http = {{"url", sink.URL("/")}, {"headers", {{"X-A", "{{.nope}}"}}}},
       .want_error = "render header X-A"},
      {.name = "CR LF in a rendered header", .http = {{"url", sink.URL("/")}, {"headers", {{"X-A", "{{.crlf}}"}}}},
       .want_error = "invalid header field"},
      {.name = "invalid method", .http = {{"url", sink.URL("/")}, {"method", "GET /x HTTP/1.1\r\n"}},
       .want_error = "invalid method"},
      {.name = "other scheme", .http = {{"url", "ftp://127.0.0.1/x"}}, .want_error = "ftp",
       .want_de = "nicht unterstütztes Protokoll \"ftp\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink.Seen().size();
    auto r = Run({{"template", OneStep({{"http", c.http}})}, {"crlf", "a\r\nX-Injected: 1"}});
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.step");
    EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
    if (!c.want_de.empty()) {
      const std::string de = i18n::ErrorIn("de", r.error());
      EXPECT_NE(de.find(c.want_de), std::string::npos) << de;
    }
    if (c.want_error.starts_with("render") || c.want_error.starts_with("invalid")) {
      EXPECT_EQ(sink.Seen().size(), before) << "nothing was sent";
    }
  }
}

TEST_F(TemplateTargetTest, ReadsAtMostOneMiBOfAnAnswer) {
  testing::HTTPSink sink;
  auto r = Run({{"template", OneStep({{"http", {{"url", sink.URL("/status/500?n=2097152")}}}})}});
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  EXPECT_NE(text.find("HTTP 500: xxx"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 1 << 20);
}

TEST_F(TemplateTargetTest, RunsCommandStepsInOrder) {
  const fs::path first = Path("first"), seen_args = Path("args");
  const std::string ok_step = "touch '" + first.string() + "'";
  const struct {
    std::string_view name;
    std::string yaml;
    std::string want_error;  // empty: success
    bool first_ran;
  } kCases[] = {
      {.name = "both succeed",
       .yaml = "steps:\n- command: {run: \"" + ok_step + "\"}\n- command: {run: 'echo noise >&2', shell: bash}\n",
       .want_error = "", .first_ran = true},
      {.name = "unnamed second fails",
       .yaml = "steps:\n- command: {run: \"" + ok_step + "\"}\n- command: {run: \"echo '  out  '; exit 2\"}\n",
       .want_error = "template: step 2: exit status 2: out", .first_ran = true},
      {.name = "named step fails",
       .yaml = "steps:\n- name: restart it\n  command: {run: 'exit 1'}\n", .want_error = "template: restart it: exit status 1",
       .first_ran = false},
      {.name = "unsupported shell", .yaml = "steps:\n- command: {run: 'true', shell: fish}\n",
       .want_error = "unsupported shell", .first_ran = false},
      {.name = "unknown placeholder",
       .yaml = "steps:\n- command: {run: \"" + ok_step + "\"}\n- command: {run: '{{.fullchain_base64}}'}\n",
       .want_error = "template: step 2: template: tmpl:1: map has no entry", .first_ran = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(first);
    auto r = Run({{"template", c.yaml}});
    EXPECT_EQ(fs::exists(first), c.first_ran) << "the steps before a failure stay done";
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Message, "template template deployed for example.com (2 steps)");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
  }
}

TEST_F(TemplateTargetTest, KeepsRenderedSecretsOutOfTheProcessList) {
  const fs::path args = Path("args");
  auto r = Run({{"pfx_password", "Very-Secret-Pw"},
                {"template", OneStep({{"command", {{"run", ": '{{.pfx_password}}'; tr '\\0' ' ' < /proc/$$/cmdline > '" +
                                                             args.string() + "'"}}}})}});
  ASSERT_TRUE(r) << r.error().Message();
  const std::string seen = ReadText(args);
  EXPECT_NE(seen.find("/bin/sh -s"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Very-Secret-Pw"), std::string::npos) << seen;
}

TEST_F(TemplateTargetTest, LimitsEachCommand) {
  templateDeployer quick("template", std::chrono::milliseconds(500));
  auto r = quick.Deploy(ctx_, MakeBundle(), {{"template", OneStep({{"command", {{"run", "echo waiting; sleep 60"}}}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.step_command");
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("template: step 1: "), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace quorvane::deploy
