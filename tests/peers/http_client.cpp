#include "peers/http_client.h"

#include <curl/curl.h>

namespace quorvane::peers {
namespace {

std::size_t AppendBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

bool LoopbackURL(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "https://127.0.0.1:", "http://[::1]:", "https://[::1]:",
                             "http://localhost:", "https://localhost:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Result<TestResponse> Fetch(const TestRequest& req) {
  if (!LoopbackURL(req.URL)) return Error("test request to a non-loopback URL refused: " + req.URL);
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!init) return Error("curl init failed");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error("curl_easy_init failed");
  TestResponse resp;
  curl_slist* headers = nullptr;
  if (!req.ContentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + req.ContentType).c_str());
  for (const auto& h : req.Headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, req.TimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.Body);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!req.Body.empty() || req.Method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.Body.size()));
  }
  if (!req.CAFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, req.CAFile.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.Status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Error(std::string(req.Method) + " " + req.URL + ": " + curl_easy_strerror(rc));
  return resp;
}

}  // namespace quorvane::peers
