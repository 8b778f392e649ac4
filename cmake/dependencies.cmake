# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
if(QV_WINDOWS_PROGRAMS)
  # The Windows programs' libraries, from scripts/build-windows-deps.sh.
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(OpenSSL REQUIRED)
  # The static libcrypto calls Winsock and the certificate store API (its
  # CAPI engine); whatever links it needs them after it.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  find_package(CURL REQUIRED CONFIG)
  find_package(ZLIB REQUIRED)
  find_package(yaml-cpp REQUIRED)
  find_package(pugixml REQUIRED CONFIG)
  find_package(re2 REQUIRED CONFIG)
  find_package(libssh REQUIRED CONFIG)
  # The targets under the names the packages link on Linux. libssh's static
  # package names none of what it stands on.
  add_library(PkgConfig::RE2 INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
  add_library(PkgConfig::LIBSSH INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::LIBSSH INTERFACE ssh OpenSSL::Crypto ZLIB::ZLIB ws2_32 iphlpapi)
  target_compile_definitions(PkgConfig::LIBSSH INTERFACE LIBSSH_STATIC=1)
  if(QV_BUILD_TESTS)
    find_package(GTest REQUIRED CONFIG)
  endif()
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp QUIET)
if(CMAKE_CROSSCOMPILING AND NOT TARGET yaml-cpp)
  # Debian's libyaml-cpp-dev cannot be installed for a second architecture:
  # the target's shared library and the machine's own headers, which are the
  # same for every architecture.
  find_library(QV_YAML_CPP_LIBRARY NAMES libyaml-cpp.so.0.7 REQUIRED)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${QV_YAML_CPP_LIBRARY}
                                            INTERFACE_INCLUDE_DIRECTORIES /usr/include)
endif()
find_package(Boost 1.81 QUIET CONFIG COMPONENTS url)
pkg_check_modules(ARGON2 QUIET IMPORTED_TARGET libargon2)
pkg_check_modules(LDNS QUIET IMPORTED_TARGET libldns)
pkg_check_modules(RE2 QUIET IMPORTED_TARGET re2)
pkg_check_modules(LIBSSH QUIET IMPORTED_TARGET libssh)
find_package(pugixml QUIET)
find_package(ICU QUIET COMPONENTS uc)
if(NOT QV_AGENT_ONLY)
  # The spoof checks of internationalised host names (UTS #39).
  find_package(ICU QUIET COMPONENTS uc i18n)
endif()
if(NOT QV_AGENT_ONLY)
  # The QR code of the two-factor set-up, written as PNG.
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
endif()
if(QV_BUILD_TESTS OR QV_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
# Debian names ldns's pkg-config module "ldns".
if(NOT LDNS_FOUND)
  pkg_check_modules(LDNS QUIET IMPORTED_TARGET ldns)
endif()
