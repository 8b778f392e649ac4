#pragma once

#include <string>
#include <string_view>

namespace quorvane::version {

// "v1.0.15.195+c74531c": major, minor, patch, build and the short revision.
extern const char* const Version;
// The short source revision (seven hexadecimal digits).
extern const char* const Commit;
// The full source revision (40 hexadecimal digits). Every program that
// links this package carries it after kRevisionMarker, so the revision can
// be read back from the program file's bytes.
extern const char* const Revision;
inline constexpr std::string_view kRevisionMarker = "quorvane-source-revision:";
// The build time, RFC 3339 in UTC.
extern const char* const Date;

// The short display form: "v1.0.15.195+c74531c" gives "v1.0.15-c74531c",
// "v1.0.15.195" gives "v1.0.15-195". Any other form comes back unchanged.
std::string Display(std::string_view version);

// The revision that follows kRevisionMarker in a program file's bytes, or
// empty text when the bytes carry none.
std::string RevisionIn(std::string_view content);

// The operating system and processor architecture of the build joined by
// "-", as the agent reports them: "linux-amd64".
std::string Platform();
// The words of the system and processor this program was built for, as
// release feeds name them ("linux", "amd64").
std::string_view OS();
std::string_view Arch();

// One line describing the build: version, revision, date, system,
// architecture and the compiler it was built with.
std::string Info();

}  // namespace quorvane::version
