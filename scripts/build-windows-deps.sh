#!/bin/bash
# Builds the libraries of the Windows build (OpenSSL, libcurl over OpenSSL,
# zlib, fmt, yaml-cpp, nlohmann-json, pugixml, RE2, libssh over OpenSSL,
# GoogleTest; for x86_64 also the server's own, scripts/windows-deps/server.sh)
# from Debian's own source packages with the mingw-w64 cross compiler,
# static, into a prefix outside the checkout. The prefix is keyed by the
# source versions, the compiler version and the recipes, and reused while
# the key matches.
#
#   scripts/build-windows-deps.sh                 build if needed, print the prefix
#   scripts/build-windows-deps.sh --print-prefix  print the prefix for the key, build nothing
#   scripts/build-windows-deps.sh --all           build both architectures' prefixes at once
#
# QV_WINDOWS_ARCH is x86_64 (the default) or i686, for 32-bit Windows; each
# has its own cache folder: QV_WINDOWS_CACHE (default
# /var/cache/quorvane/windows) and QV_WINDOWS_I686_CACHE (default
# /var/cache/quorvane/windows-i686) hold the prefixes. QV_WINDOWS_DEPS_JOBS
# (default: the machine's cores) bounds each library's parallel jobs and how
# many libraries that do not stand on each other build at the same time.
#
# Each library is a recipe_NAME function below (NAME the source package,
# "-" and "." as "_"), listed in the architecture's sources, with what it
# stands on in needs. A source package that apt-get source cannot unpack
# whole has a fetch_NAME that unpacks it instead.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

die() { echo "build-windows-deps: $*" >&2; exit 1; }

# Both architectures at once, each into its own cache folder; the prefixes
# are printed as "ARCH PREFIX" lines.
if [ "${1:-}" = "--all" ]; then
  declare -A pids=()
  for a in x86_64 i686; do
    QV_WINDOWS_ARCH=$a bash "$0" >"${TMPDIR:-/tmp}/windows-deps-$$.$a" &
    pids[$a]=$!
  done
  status=0
  for a in x86_64 i686; do
    if wait "${pids[$a]}"; then echo "$a $(cat "${TMPDIR:-/tmp}/windows-deps-$$.$a")"; else status=1; fi
    rm -f "${TMPDIR:-/tmp}/windows-deps-$$.$a"
  done
  exit $status
fi

arch="${QV_WINDOWS_ARCH:-x86_64}"
case "$arch" in
  # OpenSSL's target names, its toolchain file beside the build's. OpenSSL
  # 3.0's 32-bit assembler output asks for ELF relocations that COFF cannot
  # hold (bf-586 and others): its C code stands in there.
  x86_64) cache="${QV_WINDOWS_CACHE:-/var/cache/quorvane/windows}" openssl_target=mingw64 openssl_asm= toolchain=mingw64.cmake ;;
  i686) cache="${QV_WINDOWS_I686_CACHE:-/var/cache/quorvane/windows-i686}" openssl_target=mingw openssl_asm=no-asm toolchain=mingw32.cmake ;;
  *) die "unknown QV_WINDOWS_ARCH $arch (x86_64 or i686)" ;;
esac
jobs="${QV_WINDOWS_DEPS_JOBS:-$(nproc)}"
triple=${arch}-w64-mingw32
suite=bookworm
# The source packages of the prefix; both architectures' programs link all of them.
sources=(zlib openssl curl fmtlib yaml-cpp nlohmann-json3 pugixml re2 libssh googletest)
# What each recipe stands on (installed into the prefix before it starts).
declare -A needs=([curl]="zlib openssl" [libssh]="zlib openssl")
recipes=("$here/$(basename "$0")")
# The server's own libraries, for x86_64 only (the 32-bit prefix serves the
# agent alone); their recipes count in the key.
if [ "$arch" = x86_64 ]; then
  . "$here/windows-deps/server.sh"
  sources+=("${server_sources[@]}")
  for s in "${!server_needs[@]}"; do needs[$s]=${server_needs[$s]}; done
  recipes+=("$here/windows-deps/server.sh")
fi

command -v ${triple}-g++-posix >/dev/null || die "no ${triple}-g++-posix: run scripts/setup.sh"

# The .dsc file names carry the source versions, in the order of sources;
# asking apt for the URIs reads only its lists (once for all: each call
# takes seconds).
key_text() {
  local dscs
  dscs="$(apt-get source --print-uris -qq "${sources[@]/%//$suite}" 2>/dev/null |
    grep -o "'[^']*\.dsc'" | tr -d "'" | sed 's|.*/||')" || true
  [ "$(printf '%s\n' "$dscs" | grep -c .)" = "${#sources[@]}" ] ||
    die "not every source package of ${sources[*]} is in $suite: is the deb-src entry of scripts/setup.sh there (and apt-get update run)?"
  printf '%s\n' "$dscs"
  # RE2's Unicode tables are made from the installed Unicode data.
  dpkg-query -W -f '${Package} ${Version}\n' unicode-data 2>/dev/null || die "no unicode-data: run scripts/setup.sh"
  ${triple}-g++-posix --version | head -1
  ${triple}-gcc-posix --version | head -1
  sha256sum "${recipes[@]}" | cut -d' ' -f1
}
key_lines="$(key_text)"
key="$(printf '%s\n' "$key_lines" | sha256sum | cut -c1-16)"
prefix="$cache/deps-$key"

# A prefix's last use, so the clean-up below spares the prefixes that
# other checkouts (other branches, other script versions) still configure.
mark_used() { [ -e "$prefix/.complete" ] && touch "$prefix/.used" 2>/dev/null || true; }

if [ "${1:-}" = "--print-prefix" ]; then
  mark_used
  echo "$prefix"
  exit 0
fi
[ -z "${1:-}" ] || die "unknown argument $1"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -e "$prefix/.complete" ]; then
  mark_used
  echo "$prefix"
  exit 0
fi

work="$cache/work-$key"
# Built in place (the libraries' CMake files keep absolute paths); only the
# marker written last makes the prefix count.
stage="$prefix"
rm -rf "$work" "$stage"
mkdir -p "$work/src" "$work/logs" "$stage"
echo "build-windows-deps: building into $prefix (logs in $work/logs)" >&2

srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

cmake_lib() {
  local name="$1"; shift
  cmake -S "$(srcdir "$name")" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DQV_WINDOWS_PREFIX="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_CROSSCOMPILING_EMULATOR= "$@"
  cmake --build "$work/build-$name" -j "$jobs"
  cmake --install "$work/build-$name"
}

# The recipes: each runs with errexit, its output in its own log.

# zlib: Debian's source drops the win32 makefiles; its configure cross-builds libz.a.
recipe_zlib() {
  cd "$(srcdir zlib)"
  CHOST=${triple} ./configure --static --prefix="$stage" --libdir="$stage/lib"
  make -j "$jobs" libz.a
  make install
}
recipe_openssl() {
  cd "$(srcdir openssl)"
  # shellcheck disable=SC2086
  ./Configure "$openssl_target" $openssl_asm no-shared no-tests no-module --cross-compile-prefix=${triple}- \
    --prefix="$stage" --libdir=lib --openssldir="$stage/ssl"
  make -j "$jobs" build_libs
  make install_dev
}
# curl through its CMake: Debian's patches leave its configure script stale.
recipe_curl() {
  cmake_lib curl -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNICODE=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$stage" -DZLIB_ROOT="$stage"
}
recipe_fmtlib() { cmake_lib fmtlib -DFMT_DOC=OFF -DFMT_TEST=OFF; }
recipe_yaml_cpp() {
  cmake_lib yaml-cpp -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF
}
recipe_nlohmann_json3() { cmake_lib nlohmann-json3 -DJSON_BuildTests=OFF -DJSON_Install=ON; }
recipe_pugixml() { cmake_lib pugixml -DPUGIXML_BUILD_TESTS=OFF; }
# RE2 of this release stands alone (abseil came with later ones). Debian's
# source drops the generated tables; they are made again as its own build
# does, from the installed Unicode data.
recipe_re2() {
  (cd "$(srcdir re2)" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib re2 -DRE2_BUILD_TESTING=OFF
}
# libssh as the client the SSH deployer drives: OpenSSL and zlib, no
# GSSAPI, no server, no examples.
recipe_libssh() {
  cmake_lib libssh -DWITH_GSSAPI=OFF -DWITH_SERVER=OFF -DWITH_EXAMPLES=OFF -DWITH_PCAP=OFF -DWITH_NACL=OFF \
    -DWITH_SYMBOL_VERSIONING=OFF -DUNIT_TESTING=OFF -DWITH_ZLIB=ON -DOPENSSL_ROOT_DIR="$stage" -DZLIB_ROOT="$stage"
}
recipe_googletest() { cmake_lib googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

# Starts each recipe whose needs are built, at most jobs at once, until all
# are built; stops at the first that fails, with the end of its log.
run_recipes() {
  local -A state=() running=()
  local s n pid ready fn fetch left=${#sources[@]}
  while [ "$left" -gt 0 ]; do
    for s in "${sources[@]}"; do
      [ "${#running[@]}" -lt "$jobs" ] || break
      [ -z "${state[$s]:-}" ] || continue
      ready=1
      for n in ${needs[$s]:-}; do [ "${state[$n]:-}" = done ] || ready=""; done
      [ -n "$ready" ] || continue
      # The source package comes unpacked with Debian's patches applied.
      fn=${s//[-.]/_}
      fetch="apt-get source -qq $s/$suite"
      ! declare -F "fetch_$fn" >/dev/null || fetch="fetch_$fn"
      ( set -e; cd "$work/src"; $fetch; "recipe_$fn" ) >"$work/logs/$s.log" 2>&1 </dev/null &
      state[$s]=started
      running[$!]=$s
    done
    [ ${#running[@]} -gt 0 ] || die "no recipe can start: a need is not among the sources"
    if wait -n -p pid "${!running[@]}"; then
      s=${running[$pid]}
      state[$s]=done
      unset "running[$pid]"
      left=$((left - 1))
    else
      s=${running[$pid]}
      echo "build-windows-deps: $s failed; the end of $work/logs/$s.log:" >&2
      tail -40 "$work/logs/$s.log" >&2
      kill "${!running[@]}" 2>/dev/null || true
      wait 2>/dev/null || true
      exit 1
    fi
  done
}

run_recipes

printf '%s\n' "$key_lines" >"$stage/.key"
touch "$stage/.complete"
mark_used
rm -rf "$work"
# A prefix no checkout has configured for two weeks is of sources, compilers
# or script versions gone; a half-built one (no marker) is a failed build.
for old in "$cache"/deps-* "$cache"/work-*; do
  [ -e "$old" ] && [ "$old" != "$prefix" ] || continue
  case "$old" in
    "$cache"/work-*) rm -rf "$old" ;;
    *) stamp="$old/.used"
       [ -e "$stamp" ] || stamp="$old/.complete"
       if [ ! -e "$old/.complete" ] || [ -z "$(find "$stamp" -mtime -14 2>/dev/null)" ]; then rm -rf "$old"; fi ;;
  esac
done
echo "$prefix"
