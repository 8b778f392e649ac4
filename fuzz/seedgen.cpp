// Makes a seed corpus from the tests' own data, at build time:
//
//   quorvane_seedgen OUT_DIR [--prefix TEXT] [--file PATH]... [--strings PATH]...
//
// --file copies a file whole (a test data file, a golden file); --strings
// takes every string literal of a C++ source (adjacent literals joined,
// escapes decoded, raw strings as written). --prefix puts TEXT (with the
// same escapes as a C++ literal) before every seed of the options after it.
// Seeds are named by a hash of their content, so equal seeds count once and
// a rebuild writes the same files.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "seedgen: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of an ordinary literal; i points after the opening quote
// and ends after the closing one.
std::string DecodeLiteral(std::string_view src, std::size_t& i, char quote) {
  std::string out;
  while (i < src.size() && src[i] != quote && src[i] != '\n') {
    char c = src[i++];
    if (c != '\\' || i >= src.size()) {
      out.push_back(c);
      continue;
    }
    char e = src[i++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        unsigned v = 0;
        while (i < src.size() && HexValue(src[i]) >= 0) v = v * 16 + static_cast<unsigned>(HexValue(src[i++]));
        out.push_back(static_cast<char>(v & 0xFF));
        break;
      }
      case 'u':
      case 'U': {
        std::uint32_t v = 0;
        for (int n = e == 'u' ? 4 : 8; n > 0 && i < src.size() && HexValue(src[i]) >= 0; n--) {
          v = v * 16 + static_cast<std::uint32_t>(HexValue(src[i++]));
        }
        AppendUTF8(out, v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int n = 1; n < 3 && i < src.size() && src[i] >= '0' && src[i] <= '7'; n++) {
            v = v * 8 + static_cast<unsigned>(src[i++] - '0');
          }
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          out.push_back(e);  // \\ \" \' \?
        }
    }
  }
  if (i < src.size()) i++;
  return out;
}

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every string literal of a C++ source; literals separated only by blanks
// and comments are one.
std::vector<std::string> StringLiterals(std::string_view src) {
  std::vector<std::string> out;
  std::string current;
  bool open = false;  // current holds literals that may still continue
  auto flush = [&] {
    if (open) out.push_back(current);
    current.clear();
    open = false;
  };
  std::size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') i++;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      std::size_t end = src.find("*/", i + 2);
      i = end == std::string_view::npos ? src.size() : end + 2;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      i++;
      continue;
    }
    if (c == '\'') {
      // A character literal, unless it is a digit separator (1'000).
      if (i > 0 && HexValue(src[i - 1]) >= 0) {
        i++;
        continue;
      }
      flush();
      i++;
      DecodeLiteral(src, i, '\'');
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' && (i == 0 || !IdentChar(src[i - 1]) ||
                                                                 src[i - 1] == '8' || src[i - 1] == 'u' ||
                                                                 src[i - 1] == 'U' || src[i - 1] == 'L')) {
      std::size_t paren = src.find('(', i + 2);
      if (paren == std::string_view::npos) break;
      std::string close = ")" + std::string(src.substr(i + 2, paren - i - 2)) + "\"";
      std::size_t end = src.find(close, paren + 1);
      if (end == std::string_view::npos) break;
      current += src.substr(paren + 1, end - paren - 1);
      open = true;
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      i++;
      current += DecodeLiteral(src, i, '"');
      open = true;
      continue;
    }
    // An encoding prefix (u8"", L"") does not end a run of literals.
    if (IdentChar(c)) {
      std::size_t start = i;
      while (i < src.size() && IdentChar(src[i])) i++;
      std::string_view word = src.substr(start, i - start);
      bool prefix = i < src.size() && src[i] == '"' && (word == "u8" || word == "u" || word == "U" || word == "L");
      bool raw_prefix = i + 1 < src.size() && src[i] == '"' && (word == "u8R" || word == "uR" || word == "UR" ||
                                                                 word == "LR");
      if (raw_prefix) i--;  // leave "R" for the raw-string branch
      if (!prefix && !raw_prefix) flush();
      continue;
    }
    flush();
    i++;
  }
  flush();
  return out;
}

std::uint64_t FNV1a(std::string_view data) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

void WriteSeed(const std::filesystem::path& dir, const std::string& data) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(FNV1a(data)));
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "seedgen: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvane_seedgen OUT_DIR [--prefix TEXT] [--file PATH]... [--strings PATH]...\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::string prefix;
  int seeds = 0;
  for (int a = 2; a + 1 < argc; a += 2) {
    std::string_view option = argv[a];
    std::string_view value = argv[a + 1];
    if (option == "--prefix") {
      std::size_t i = 0;
      prefix = DecodeLiteral(value, i, '\0');
    } else if (option == "--file") {
      WriteSeed(dir, prefix + ReadAll(std::string(value)));
      seeds++;
    } else if (option == "--strings") {
      for (const std::string& s : StringLiterals(ReadAll(std::string(value)))) {
        if (s.empty()) continue;
        WriteSeed(dir, prefix + s);
        seeds++;
      }
    } else {
      std::fprintf(stderr, "seedgen: unknown option %s\n", argv[a]);
      return 2;
    }
  }
  if (seeds == 0) {
    std::fprintf(stderr, "seedgen: no seeds for %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
