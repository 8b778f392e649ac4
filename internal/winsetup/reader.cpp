#include "winsetup/reader.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "base/file.h"

namespace quorvane::winsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

class fileSection final : public Reader {
 public:
  fileSection(std::ifstream in, std::string name, std::uint64_t left)
      : in_(std::move(in)), name_(std::move(name)), left_(left) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    in_.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (got == 0) {
      if (in_.bad()) return Error("read " + name_ + ": input/output error");
      return Error("read " + name_ + ": unexpected end of file");
    }
    left_ -= got;
    return got;
  }

  Result<void> Close() override {
    if (in_.is_open()) in_.close();
    return Ok();
  }

 private:
  std::ifstream in_;
  std::string name_;
  std::uint64_t left_;
};

class gzipReader final : public Reader {
 public:
  explicit gzipReader(ReaderPtr src) : src_(std::move(src)), in_(kChunk) {}
  ~gzipReader() override {
    if (live_) inflateEnd(&z_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  Result<void> Start() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start the decompressor");
    live_ = true;
    return readHeader();
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (failed_) return *failed_;
    if (done_ || buf.empty()) return std::size_t{0};
    const auto room = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = room;
    while (z_.avail_out == room) {
      if (ended_) {
        // Concatenated members read as one stream, as gzip itself does.
        if (z_.avail_in == 0) {
          QV_ASSIGN_OR_RETURN(bool more, fill());
          if (!more) {
            done_ = true;
            break;
          }
        }
        if (inflateReset(&z_) != Z_OK) return fail(Error("gzip: cannot restart the decompressor"));
        ended_ = false;
      }
      if (z_.avail_in == 0) {
        QV_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) return fail(Error("gzip: unexpected end of file"));
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(zlibError(rc));
      }
    }
    return static_cast<std::size_t>(room - z_.avail_out);
  }

  Result<void> Close() override {
    std::optional<Error> err;
    if (live_) {
      if (inflateEnd(&z_) != Z_OK) err = Error("gzip: the decompressor did not end cleanly");
      live_ = false;
    }
    auto closed = src_->Close();
    if (!closed) err = err ? joinErrors(*err, closed.error()) : closed.error();
    if (err) return *err;
    return Ok();
  }

 private:
  // More compressed input; false at its end.
  Result<bool> fill() {
    QV_ASSIGN_OR_RETURN(std::size_t n, src_->Read(in_));
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  // Runs the decompressor without room for output until the header is read,
  // so a member that is no gzip fails when it is opened.
  Result<void> readHeader() {
    if (inflateGetHeader(&z_, &header_) != Z_OK) return Error("gzip: cannot read the header");
    Bytef none = 0;
    while (header_.done == 0) {
      if (z_.avail_in == 0) {
        QV_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) return Error("gzip: unexpected end of file");
      }
      z_.next_out = &none;
      z_.avail_out = 0;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zlibError(rc);
      if (header_.done == 0 && rc == Z_BUF_ERROR && z_.avail_in != 0) return Error("gzip: cannot read the header");
    }
    return Ok();
  }

  Error zlibError(int rc) const {
    if (z_.msg != nullptr) return Error(std::string("gzip: ") + z_.msg);
    if (rc == Z_MEM_ERROR) return Error("gzip: out of memory");
    return Error("gzip: invalid data");
  }

  Error fail(Error e) {
    failed_ = e;
    return e;
  }

  ReaderPtr src_;
  std::vector<char> in_;
  z_stream z_{};
  gz_header header_{};  // zlib fills it while it reads the header
  bool live_ = false;
  bool ended_ = false;  // a member ended; another may follow
  bool done_ = false;
  std::optional<Error> failed_;
};

}  // namespace

Result<ReaderPtr> openFileSection(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + base::UTF8Of(path) + ": cannot open the file");
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return Error("open " + base::UTF8Of(path) + ": cannot seek");
  return ReaderPtr(std::make_unique<fileSection>(std::move(in), base::UTF8Of(path), length));
}

Result<ReaderPtr> openWholeFile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Error("open " + base::UTF8Of(path) + ": " + ec.message());
  return openFileSection(path, 0, size);
}

Result<ReaderPtr> newGzipReader(ReaderPtr src) {
  auto r = std::make_unique<gzipReader>(std::move(src));
  if (auto started = r->Start(); !started) {
    (void)r->Close();
    return started.error();
  }
  return ReaderPtr(std::move(r));
}

Result<std::uint64_t> gzipCopy(Reader& src, const std::function<Result<void>(std::span<const char>)>& sink) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot start the compressor");
  }
  std::vector<char> in(kChunk), out(kChunk);
  std::uint64_t total = 0;
  auto run = [&]() -> Result<void> {
    bool end = false;
    while (!end) {
      QV_ASSIGN_OR_RETURN(std::size_t n, src.Read(in));
      total += n;
      end = n == 0;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return Error("gzip: the compressor failed");
        const std::size_t have = out.size() - z.avail_out;
        if (have > 0) QV_RETURN_IF_ERROR(sink(std::span<const char>(out.data(), have)));
      } while (z.avail_out == 0);
    }
    return Ok();
  };
  auto done = run();
  deflateEnd(&z);
  if (!done) return done.error();
  return total;
}

Result<std::uint64_t> copyAll(Reader& src, const std::function<Result<void>(std::span<const char>)>& sink) {
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::size_t n, src.Read(buf));
    if (n == 0) return total;
    total += n;
    QV_RETURN_IF_ERROR(sink(std::span<const char>(buf.data(), n)));
  }
}

Error joinErrors(const Error& first, const Error& second) {
  return Error::WithCause(first.Message() + "\n" + second.Message(), first);
}

}  // namespace quorvane::winsetup
