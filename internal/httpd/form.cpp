#include "httpd/form.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::httpd {
namespace {

constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kMaxPartHeaderBytes = 16u << 10;
constexpr std::size_t kMaxPreambleBytes = 64u << 10;
constexpr std::size_t kExtraValueBytes = 10u << 20;
constexpr std::size_t kReadChunk = 32u << 10;

bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

std::string BaseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  auto semi = value.find(';');
  std::string_view main = base::TrimSpace(value.substr(0, semi));
  auto slash = main.find('/');
  bool main_ok = slash == std::string_view::npos ? IsToken(main)
                                                 : IsToken(main.substr(0, slash)) && IsToken(main.substr(slash + 1));
  if (!main_ok) return Error("mime: no media type");
  out.Type = base::ToLowerASCII(main);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (true) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return Error("mime: invalid media parameter");
    std::string key = base::ToLowerASCII(base::TrimSpace(rest.substr(0, eq)));
    if (!IsToken(key)) return Error("mime: invalid media parameter");
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string val;
    if (rest.starts_with("\"")) {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); i++) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          val.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          i++;
          break;
        } else {
          val.push_back(rest[i]);
        }
      }
      if (!closed) return Error("mime: invalid media parameter");
      rest.remove_prefix(i);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && TokenChar(static_cast<unsigned char>(rest[i]))) i++;
      val = std::string(rest.substr(0, i));
      if (val.empty()) return Error("mime: invalid media parameter");
      rest.remove_prefix(i);
    }
    rest = base::TrimSpace(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return Error("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    if (!out.Params.emplace(std::move(key), std::move(val)).second) return Error("mime: duplicate parameter name");
  }
  return out;
}

Result<std::string> FormFile::Read(std::size_t max_bytes) const {
  if (Size > max_bytes) return Error(fmt::format("read upload {}: larger than {} bytes", base::Quote(Filename), max_bytes));
  if (InMemory()) return data_;
  return base::ReadFile(temp_, max_bytes);
}

MultipartForm::MultipartForm(MultipartForm&& o) noexcept : Value(std::move(o.Value)), File(std::move(o.File)) {
  o.File.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& o) noexcept {
  if (this != &o) {
    RemoveTemps();
    Value = std::move(o.Value);
    File = std::move(o.File);
    o.File.clear();
  }
  return *this;
}

MultipartForm::~MultipartForm() { RemoveTemps(); }

void MultipartForm::RemoveTemps() {
  for (const auto& [name, files] : File) {
    for (const auto& f : files) {
      std::error_code ec;
      if (!f.TempPath().empty()) std::filesystem::remove(f.TempPath(), ec);
    }
  }
  File.clear();
}

// Reads one multipart body, keeping the unread rest in buf_ from pos_ on.
class MultipartParser {
 public:
  MultipartParser(const BodyRead& read, std::string_view boundary, std::size_t max_memory)
      : read_(read),
        dash_boundary_("--" + std::string(boundary)),
        delimiter_("\r\n--" + std::string(boundary)),
        file_memory_left_(max_memory),
        value_bytes_left_(max_memory + kExtraValueBytes) {}

  Result<MultipartForm> Run() {
    MultipartForm form;
    QV_RETURN_IF_ERROR(SkipPreamble());
    for (std::size_t parts = 0;; parts++) {
      // At a boundary: "--" ends the body, otherwise padding and a line break open a part.
      QV_RETURN_IF_ERROR(Need(dash_boundary_.size() + 2));
      pos_ += dash_boundary_.size();
      if (Avail().starts_with("--")) return form;
      while (true) {
        QV_RETURN_IF_ERROR(Need(2));
        if (Avail().front() == ' ' || Avail().front() == '\t') {
          pos_++;
          continue;
        }
        break;
      }
      if (!Avail().starts_with("\r\n")) return Error("multipart: malformed boundary line");
      pos_ += 2;
      if (parts >= kMaxParts) return Error("multipart: message too large (too many parts)");
      QV_ASSIGN_OR_RETURN(Headers header, ReadPartHeader());
      QV_RETURN_IF_ERROR(ReadPart(form, header));
    }
  }

 private:
  std::string_view Avail() const { return std::string_view(buf_).substr(pos_); }

  // Reads more of the body; false at its end.
  Result<bool> More() {
    if (eof_) return false;
    if (pos_ > 0 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto got = read_(buf_.data() + old, kReadChunk);
    if (!got) {
      buf_.resize(old);
      return Wrap("multipart", got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
    return *got > 0;
  }

  Result<void> Need(std::size_t n) {
    while (Avail().size() < n) {
      QV_ASSIGN_OR_RETURN(bool more, More());
      if (!more) return Error("multipart: unexpected end of body");
    }
    return Ok();
  }

  Result<void> SkipPreamble() {
    while (true) {
      std::string_view a = Avail();
      if (a.starts_with(dash_boundary_)) return Ok();
      auto at = a.find(delimiter_);
      if (at != std::string_view::npos) {
        pos_ += at + 2;
        return Ok();
      }
      if (buf_.size() > kMaxPreambleBytes) return Error("multipart: no boundary found");
      QV_ASSIGN_OR_RETURN(bool more, More());
      if (!more) return Error("multipart: unexpected end of body");
    }
  }

  Result<Headers> ReadPartHeader() {
    std::size_t end;
    while (true) {
      std::string_view a = Avail();
      if (a.starts_with("\r\n")) {
        pos_ += 2;
        return Headers{};
      }
      end = a.find("\r\n\r\n");
      if (end != std::string_view::npos) break;
      if (a.size() > kMaxPartHeaderBytes) return Error("multipart: part header too large");
      QV_ASSIGN_OR_RETURN(bool more, More());
      if (!more) return Error("multipart: unexpected end of body");
    }
    if (end > kMaxPartHeaderBytes) return Error("multipart: part header too large");
    Headers header;
    for (std::string_view line : base::Split(Avail().substr(0, end), "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Error("multipart: malformed part header");
      header.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
    }
    pos_ += end + 4;
    return header;
  }

  // Copies the part's content to sink, up to the next delimiter, and leaves
  // pos_ at the "--" of that boundary.
  template <class Sink>
  Result<void> CopyContent(Sink sink) {
    while (true) {
      std::string_view a = Avail();
      auto at = a.find(delimiter_);
      if (at != std::string_view::npos) {
        QV_RETURN_IF_ERROR(sink(a.substr(0, at)));
        pos_ += at + 2;
        return Ok();
      }
      // Keep a tail that could be the start of the delimiter.
      std::size_t safe = a.size() >= delimiter_.size() ? a.size() - (delimiter_.size() - 1) : 0;
      if (safe > 0) {
        QV_RETURN_IF_ERROR(sink(a.substr(0, safe)));
        pos_ += safe;
      }
      QV_ASSIGN_OR_RETURN(bool more, More());
      if (!more) return Error("multipart: unexpected end of body");
    }
  }

  Result<void> ReadPart(MultipartForm& form, const Headers& header) {
    auto disposition = ParseMediaType(header.Get("Content-Disposition"));
    std::string name, filename;
    bool has_filename = false;
    if (disposition && disposition->Type == "form-data") {
      if (auto it = disposition->Params.find("name"); it != disposition->Params.end()) name = it->second;
      if (auto it = disposition->Params.find("filename"); it != disposition->Params.end()) {
        filename = it->second;
        has_filename = !filename.empty();
      }
    }
    if (name.empty()) return CopyContent([](std::string_view) { return Ok(); });
    if (!has_filename) {
      std::string value;
      QV_RETURN_IF_ERROR(CopyContent([&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > value_bytes_left_) return Error("multipart: message too large");
        value_bytes_left_ -= chunk.size();
        value.append(chunk);
        return Ok();
      }));
      form.Value.Add(name, value);
      return Ok();
    }

    auto& files = form.File[name];
    files.emplace_back();
    FormFile& file = files.back();
    file.Filename = BaseName(filename);
    file.Header = header;
    int fd = -1;
    auto result = CopyContent([&](std::string_view chunk) -> Result<void> {
      file.Size += chunk.size();
      if (fd < 0 && file.data_.size() + chunk.size() <= file_memory_left_) {
        file.data_.append(chunk);
        return Ok();
      }
      if (fd < 0) {
        std::filesystem::path made;
        fd = base::MakeTempFile(std::filesystem::temp_directory_path(), "quorvane-upload-", made);
        if (fd < 0) return Error("multipart: create temporary file: " + base::ErrnoText(errno));
        file.temp_ = std::move(made);
        QV_RETURN_IF_ERROR(WriteAll(fd, file.data_));
        file.data_.clear();
        file.data_.shrink_to_fit();
      }
      return WriteAll(fd, chunk);
    });
    if (fd >= 0) ::close(fd);
    QV_RETURN_IF_ERROR(result);
    if (file.InMemory()) file_memory_left_ -= file.data_.size();
    return Ok();
  }

  static Result<void> WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error("multipart: write temporary file: " + base::ErrnoText(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  const BodyRead& read_;
  std::string dash_boundary_;
  std::string delimiter_;
  std::size_t file_memory_left_;
  std::size_t value_bytes_left_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

Result<MultipartForm> ReadMultipartForm(const BodyRead& read, std::string_view boundary, std::size_t max_memory) {
  if (boundary.empty() || boundary.size() > 70) return Error("multipart: invalid boundary");
  MultipartParser parser(read, boundary, max_memory);
  return parser.Run();
}

}  // namespace quorvane::httpd
