#pragma once

// The installer's payload: the server program, its agent builds and texts,
// carried inside the installer's own program file and seen as a read-only
// tree of files under "payload/".

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winsetup/reader.h"
#include "winsetup/versions.h"

namespace quorvane::winsetup {

// One file to be installed.
struct File {
  std::string Name;    // slash-separated; under "data/" it lands in the data folder
  std::string SHA256;  // of the uncompressed content, 64 lower-case hexadecimal digits
  bool Exec = false;   // a program of the program folder
  // Opens the uncompressed content anew on every call; the caller closes it.
  std::function<Result<ReaderPtr>()> Open;
};

// What the install run hands to the sequence.
struct Payload {
  Ver Version;              // the installer's version, also the payload's
  std::vector<File> Files;  // in manifest order
};

// What a path names in a tree.
enum class EntryKind { Missing, File, Folder };

// A read-only tree of named files ("payload/manifest.txt"). Implementations
// are safe for concurrent reads.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual EntryKind Kind(std::string_view path) const = 0;
  // Opens a file of the tree for reading; a folder or a missing path fails.
  virtual Result<ReaderPtr> Open(std::string_view path) const = 0;
};

// The name of the installer's own program, which the manifest never lists.
inline constexpr std::string_view kSetupName = "quorvane-setup.exe";
// The one file every payload carries.
inline constexpr std::string_view kServerName = "quorvane-server.exe";
// The longest manifest line.
inline constexpr std::size_t kMaxManifestLine = 64 * 1024;

// Whether a manifest name is valid: UTF-8 without NUL, relative,
// slash-separated without empty, "." or ".." elements, no backslash or
// colon, and neither the installer's own name nor "data".
bool validName(std::string_view name);

// Whether path names a file of the tree (a folder does not count).
bool exists(const Tree& tree, std::string_view path);

// Opens a gzip member of the tree, decompressed. Fails with the error of
// opening it or of reading its header (the file is closed again then).
// Closing the reader closes decompressor and file, joining their failures.
Result<ReaderPtr> openGzip(const Tree& tree, std::string_view path);

// One manifest line as a File; its Open reads "payload/<name>", or the same
// with ".gz" appended through openGzip when only that exists.
Result<File> parseEntry(const std::shared_ptr<const Tree>& tree, std::string_view line);

// Checks the payload against the installer's version text and reads its
// manifest; tree is null in a build without payload. Texts of the failures:
// "this build has no payload; …", "the setup has no version (%q)",
// "payload version: …", "the payload is version %s, the setup %s",
// "payload manifest: …", "payload manifest line %q[: name]",
// "payload file %s is missing", "payload without quorvane-server.exe", and
// the line reader's own error for a line over 64 KiB.
Result<Payload> loadPayload(const std::shared_ptr<const Tree>& tree, std::string_view version);

// The File of the running program (name quorvane-setup.exe, Exec set), its
// SHA-256 taken while reading the whole file.
Result<File> selfFile(const std::filesystem::path& program);

// SHA-256 of everything src gives, as 64 lower-case hexadecimal digits.
Result<std::string> sha256Of(Reader& src);

}  // namespace quorvane::winsetup
