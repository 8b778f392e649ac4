#include "agent_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

namespace quorvane::testsupport {
namespace {

std::size_t AppendBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t AppendHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    auto* header = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
    header->emplace_back(std::move(name), std::string(value));
  } else if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block.
    static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->clear();
  }
  return size * n;
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string RunOpenSSL(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

}  // namespace

std::string AgentAnswer::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k == name) return v;
  }
  return "";
}

AgentClient::AgentClient(AgentClientOptions options) : options_(std::move(options)) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  cert_file_ = options_.Dir / "agent-cert.pem";
  key_file_ = options_.Dir / "agent-key.pem";
}

std::string AgentClient::NewCSR() {
  std::filesystem::path key = options_.Dir / "agent-key.pem";
  if (!std::filesystem::exists(key)) {
    RunOpenSSL("openssl ecparam -name prime256v1 -genkey -noout -out '" + key.string() + "' 2>/dev/null");
  }
  return RunOpenSSL("openssl req -new -key '" + key.string() + "' -subj /CN=agent 2>/dev/null");
}

AgentAnswer AgentClient::Enroll(std::string_view enroll_token, nlohmann::json body) {
  AgentAnswer got = Raw("POST", "/api/v1/agents/enroll", body.dump(),
                        {"Authorization: Bearer " + std::string(enroll_token), "Content-Type: application/json"});
  if (got.Status == 201 && got.JSON.is_object()) {
    id_ = got.JSON.value("id", "");
    secret_ = got.JSON.value("secret", "");
    if (got.JSON.contains("client_cert_pem")) WriteFile(cert_file_, got.JSON.value("client_cert_pem", ""));
  }
  return got;
}

AgentAnswer AgentClient::RenewCertificate() {
  AgentAnswer got = Call("POST", "certificate", nlohmann::json{{"csr", NewCSR()}}.dump());
  if (got.Status == 200 && got.JSON.is_object()) WriteFile(cert_file_, got.JSON.value("client_cert_pem", ""));
  return got;
}

AgentAnswer AgentClient::Heartbeat(const nlohmann::json& body) { return Call("POST", "heartbeat", body.dump()); }
AgentAnswer AgentClient::Inventory(std::string_view body) { return Call("POST", "inventory", body); }
AgentAnswer AgentClient::Removed(const nlohmann::json& body) { return Call("POST", "removed", body.dump()); }

void AgentClient::UseCertificateFiles(std::filesystem::path cert, std::filesystem::path key) {
  cert_file_ = std::move(cert);
  key_file_ = std::move(key);
  use_cert_ = true;
}

AgentAnswer AgentClient::Call(std::string_view method, std::string_view rest, std::string_view body) {
  std::vector<std::string> header{"Content-Type: application/json"};
  if (!secret_.empty()) header.push_back("Authorization: Bearer " + secret_);
  return Raw(method, "/api/v1/agents/" + id_ + "/" + std::string(rest), body, header);
}

AgentAnswer AgentClient::Raw(std::string_view method, std::string_view path, std::string_view body,
                             const std::vector<std::string>& header) {
  AgentAnswer out;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return out;
  std::string url = options_.BaseURL + std::string(path);
  std::string m(method);
  curl_slist* list = nullptr;
  for (const auto& h : header) list = curl_slist_append(list, h.c_str());
  for (const auto& h : options_.ExtraHeader) list = curl_slist_append(list, h.c_str());
  // No "Expect: 100-continue" pause before larger bodies.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> owned(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.Header);
  if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  std::string trust = options_.TrustFile.string();
  if (!trust.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.c_str());
  std::string cert = cert_file_.string(), key = key_file_.string();
  if (use_cert_ && std::filesystem::exists(cert_file_)) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, key.c_str());
  }
  if (curl_easy_perform(c) != CURLE_OK) return out;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.Status = static_cast<int>(status);
  out.JSON = nlohmann::json::parse(out.Body, nullptr, /*allow_exceptions=*/false);
  return out;
}

}  // namespace quorvane::testsupport
