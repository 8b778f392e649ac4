#include "winsetup/payload.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "ossl/ossl.h"

namespace quorvane::winsetup {

namespace {

constexpr std::string_view kTop = "payload/";
// version.txt holds one short line; anything far larger is no version file.
constexpr std::size_t kMaxVersionFile = 64 * 1024;

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads a small file of the tree whole, refusing more than limit bytes.
Result<std::string> readSmall(const Tree& tree, std::string_view path, std::size_t limit) {
  QV_ASSIGN_OR_RETURN(ReaderPtr r, tree.Open(path));
  std::string out;
  auto copied = copyAll(*r, [&](std::span<const char> piece) -> Result<void> {
    if (out.size() + piece.size() > limit) return Error(fmt::format("longer than {} bytes", limit));
    out.append(piece.data(), piece.size());
    return Ok();
  });
  auto closed = r->Close();
  if (!copied) return copied.error();
  if (!closed) return closed.error();
  return out;
}

// Lines of a reader, each without its line feed, at most kMaxManifestLine
// bytes; the buffer never holds more than one line and one read.
class lineReader {
 public:
  explicit lineReader(Reader& src) : src_(src) {}

  // The next line, or nullopt at the end.
  Result<std::optional<std::string>> Next() {
    while (true) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        if (nl > kMaxManifestLine) return tooLong();
        std::string line = buf_.substr(0, nl);
        if (line.ends_with('\r')) line.pop_back();
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxManifestLine) return tooLong();
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      char chunk[16 * 1024];
      QV_ASSIGN_OR_RETURN(std::size_t n, src_.Read(chunk));
      if (n == 0) eof_ = true;
      buf_.append(chunk, n);
    }
  }

 private:
  static Error tooLong() { return Error("manifest line longer than 64 KiB"); }

  Reader& src_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == kSetupName || name == "data") return false;
  if (!base::ValidUTF8(name)) return false;
  // A NUL would cut the name short where it becomes a path.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  for (std::string_view elem : base::Split(name, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

bool exists(const Tree& tree, std::string_view path) { return tree.Kind(path) == EntryKind::File; }

Result<ReaderPtr> openGzip(const Tree& tree, std::string_view path) {
  QV_ASSIGN_OR_RETURN(ReaderPtr raw, tree.Open(path));
  return newGzipReader(std::move(raw));
}

Result<File> parseEntry(const std::shared_ptr<const Tree>& tree, std::string_view line) {
  const auto fields = base::Fields(line);
  if (fields.size() != 2 || !isHexDigest(fields[0])) {
    return Error("payload manifest line " + base::Quote(line));
  }
  const std::string name(fields[1]);
  if (!validName(name)) return Error("payload manifest line " + base::Quote(line) + ": name");
  File f;
  f.Name = name;
  f.SHA256 = std::string(fields[0]);
  const std::string plain = std::string(kTop) + name;
  const std::string packed = plain + ".gz";
  if (exists(*tree, plain)) {
    f.Open = [tree, plain]() { return tree->Open(plain); };
  } else if (exists(*tree, packed)) {
    f.Open = [tree, packed]() { return openGzip(*tree, packed); };
  } else {
    return Error("payload file " + name + " is missing");
  }
  const std::string lower = base::ToLowerASCII(name);
  f.Exec = lower.ends_with(".exe") && !name.starts_with("data/");
  return f;
}

Result<Payload> loadPayload(const std::shared_ptr<const Tree>& tree, std::string_view version) {
  if (!tree) {
    return Error("this build has no payload; cmd/quorvane-setup-build builds the real setup, --demo shows the box");
  }
  auto [ver, ok] = ParseVer(version);
  if (!ok) return Error("the setup has no version (" + base::Quote(version) + ")");
  auto text = readSmall(*tree, "payload/version.txt", kMaxVersionFile);
  if (!text) return Wrap("payload version", text.error());
  const std::string_view got = base::TrimSpace(*text);
  if (got != version) {
    return Error(fmt::format("the payload is version {}, the setup {}", got, version));
  }
  auto manifest = tree->Open("payload/manifest.txt");
  if (!manifest) return Wrap("payload manifest", manifest.error());
  ReaderPtr r = std::move(*manifest);
  Payload out;
  out.Version = std::move(ver);
  auto read = [&]() -> Result<void> {
    lineReader lines(*r);
    while (true) {
      QV_ASSIGN_OR_RETURN(auto line, lines.Next());
      if (!line) return Ok();
      if (base::TrimSpace(*line).empty()) continue;
      QV_ASSIGN_OR_RETURN(File f, parseEntry(tree, *line));
      out.Files.push_back(std::move(f));
    }
  };
  auto done = read();
  (void)r->Close();
  if (!done) return done.error();
  bool server = false;
  for (const auto& f : out.Files) server = server || f.Name == kServerName;
  if (!server) return Error("payload without " + std::string(kServerName));
  return out;
}

Result<std::string> sha256Of(Reader& src) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start");
  QV_RETURN_IF_ERROR(copyAll(src, [&](std::span<const char> piece) -> Result<void> {
    if (EVP_DigestUpdate(md.get(), piece.data(), piece.size()) != 1) return Error("sha256: cannot hash");
    return Ok();
  }));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Error("sha256: cannot finish");
  return ossl::Hex(std::string_view(reinterpret_cast<const char*>(digest), len), ossl::HexCase::Lower);
}

Result<File> selfFile(const std::filesystem::path& program) {
  QV_ASSIGN_OR_RETURN(ReaderPtr r, openWholeFile(program));
  auto sum = sha256Of(*r);
  (void)r->Close();
  if (!sum) return sum.error();
  File f;
  f.Name = std::string(kSetupName);
  f.SHA256 = std::move(*sum);
  f.Exec = true;
  f.Open = [program]() { return openWholeFile(program); };
  return f;
}

}  // namespace quorvane::winsetup
