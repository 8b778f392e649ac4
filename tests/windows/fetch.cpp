// A Windows program of the tests: one HTTPS GET through libcurl over
// OpenSSL, optionally with a client certificate.
//   quorvane_win_fetch URL CA_FILE [CERT_FILE KEY_FILE]
// Prints the status and the body, "<status> <body>", and exits 0; on a
// transfer failure prints curl's error and exits 1.
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

#include <curl/curl.h>

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: quorvane_win_fetch URL CA_FILE [CERT_FILE KEY_FILE]\n");
    return 2;
  }
  // The output is compared byte for byte: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  if (argc == 5) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, argv[3]);
    curl_easy_setopt(curl, CURLOPT_SSLKEY, argv[4]);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  if (rc != CURLE_OK) {
    std::printf("error: %s\n", error[0] != '\0' ? error : curl_easy_strerror(rc));
    return 1;
  }
  std::printf("%ld %s\n", status, body.c_str());
  return 0;
}
