#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/headers.h"
#include "httpd/values.h"

namespace quorvane::httpd {

// Sentinel of forms whose body is not multipart/form-data.
inline constexpr Sentinel ErrNotMultipart{"request Content-Type isn't multipart/form-data"};

// One uploaded file of a multipart form: kept in memory while the form's
// memory budget lasts, else in an owner-only temporary file that the form
// removes when it is destroyed.
class FormFile {
 public:
  // The file name the client sent, without any directory part.
  std::string Filename;
  // The part's own header fields (Content-Type and the like).
  Headers Header;
  std::uint64_t Size = 0;

  bool InMemory() const { return temp_.empty(); }
  // The temporary file holding the content, or empty when it is in memory.
  const std::filesystem::path& TempPath() const { return temp_; }
  // The whole content; fails when it is larger than max_bytes.
  Result<std::string> Read(std::size_t max_bytes = 64u << 20) const;

 private:
  friend class MultipartParser;
  std::string data_;
  std::filesystem::path temp_;
};

// A parsed multipart form: its text fields and its files by field name.
// Move-only; destroying it removes its temporary files.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();

  Values Value;
  std::map<std::string, std::vector<FormFile>, std::less<>> File;

 private:
  void RemoveTemps();
};

// Pulls up to n bytes of a body into buf; 0 at its end.
using BodyRead = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Reads a multipart/form-data body with the given boundary. File contents
// stay in memory while their total is within max_memory and go to temporary
// files beyond it; text fields may use max_memory plus 10 MiB, and more than
// 1000 parts are refused. A body that ends before the closing boundary fails.
Result<MultipartForm> ReadMultipartForm(const BodyRead& read, std::string_view boundary, std::size_t max_memory);

// Splits a header value such as `form-data; name="a"; filename="b.pem"` into
// its lower-cased main value and its parameters (names lower-cased, quoted
// values unescaped). Fails on a malformed parameter.
struct MediaType {
  std::string Type;
  std::map<std::string, std::string, std::less<>> Params;
};
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace quorvane::httpd
