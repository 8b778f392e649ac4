#!/bin/bash
# Builds the toolchain of the agent for Windows on arm64 and the agent's
# libraries over it, static, into a prefix outside the checkout. Debian has
# no mingw-w64 compiler for arm64: clang-19 compiles, lld 19 links, and the
# runtime comes from Debian's source packages: the mingw-w64 headers and
# CRT (on the UCRT), compiler-rt's builtins and libunwind, libc++abi and
# libc++ (Win32 threads). The libraries are those of the x86_64 agent, made
# by the recipes of scripts/build-windows-deps.sh with this compiler. The
# prefix is keyed by the source versions, the compiler and the recipes, and
# reused while the key matches. cmake/mingw-arm64.cmake builds over it.
#
#   scripts/windows-deps/arm64.sh                 build if needed, print the prefix
#   scripts/windows-deps/arm64.sh --print-prefix  print the prefix for the key, build nothing
#
# QV_WINDOWS_ARM64_CACHE (default /var/cache/quorvane/windows-arm64) holds
# the prefixes; QV_WINDOWS_DEPS_JOBS (default: the machine's cores) bounds
# the parallel jobs. A prefix holds the compiler wrappers (bin), the CRT
# and C++ library (sysroot), clang's resource folder with the builtins
# (clang), lld when no lld-19 is installed (lld), and the libraries
# (include, lib).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$(dirname "$here")")"
deps_script="$root/scripts/build-windows-deps.sh"

die() { echo "windows-deps/arm64: $*" >&2; exit 1; }

cache="${QV_WINDOWS_ARM64_CACHE:-/var/cache/quorvane/windows-arm64}"
jobs="${QV_WINDOWS_DEPS_JOBS:-$(nproc)}"
triple=aarch64-w64-mingw32
suite=bookworm
llvm_bin=/usr/lib/llvm-19/bin
# What the recipes of scripts/build-windows-deps.sh read: the agent's
# libraries (no GoogleTest: nothing here runs an arm64 test), the toolchain
# file, OpenSSL's target. OpenSSL 3.0 has no arm64 Windows target (one is
# written below), and its arm64 assembler output is for other assemblers.
sources=(zlib openssl curl fmtlib yaml-cpp nlohmann-json3 pugixml re2 libssh)
# shellcheck disable=SC2034 # read by the recipes' scheduler
declare -A needs=([curl]="zlib openssl" [libssh]="zlib openssl")
toolchain=mingw-arm64.cmake
# shellcheck disable=SC2034 # read by the OpenSSL recipe
openssl_target=mingw-arm64
toolchain_sources=(mingw-w64 llvm-toolchain-19)

[ -x "$llvm_bin/clang" ] || die "no clang-19 in $llvm_bin"
# clang-19's objects for mingw carry -exclude-symbols directives, which lld
# before 16 refuses: an installed lld-19 links, else the same version's
# package unpacked into the prefix (it runs on the installed libllvm19).
llvm_version="$(dpkg-query -W -f '${Version}' libllvm19 2>/dev/null)" || die "no libllvm19"
# The LLVM tools of the default version read and write arm64 COFF too.
default_llvm_bin="$(llvm-config --bindir 2>/dev/null)" || die "no llvm-config: no LLVM tools"
tool() {
  local t
  for t in "$llvm_bin/llvm-$1" "$default_llvm_bin/llvm-$1"; do
    [ -x "$t" ] && { echo "$t"; return; }
  done
  die "no llvm-$1"
}

key_text() {
  local dscs
  dscs="$(apt-get source --print-uris -qq "${sources[@]/%//$suite}" "${toolchain_sources[@]/%//$suite}" 2>/dev/null |
    grep -o "'[^']*\.dsc'" | tr -d "'" | sed 's|.*/||')" || true
  [ "$(printf '%s\n' "$dscs" | grep -c .)" = "$((${#sources[@]} + ${#toolchain_sources[@]}))" ] ||
    die "not every source package of ${sources[*]} ${toolchain_sources[*]} is in $suite: is the deb-src entry of scripts/setup.sh there?"
  printf '%s\n' "$dscs"
  dpkg-query -W -f '${Package} ${Version}\n' unicode-data 2>/dev/null || die "no unicode-data: run scripts/setup.sh"
  "$llvm_bin/clang" --version | head -1
  echo "libllvm19 $llvm_version"
  "$(tool ar)" --version | grep -m1 -i version
  sha256sum "$0" "$deps_script" "$root/cmake/$toolchain" | cut -d' ' -f1
}
key_lines="$(key_text)"
prefix="$cache/deps-$(printf '%s\n' "$key_lines" | sha256sum | cut -c1-16)"

if [ "${1:-}" = "--print-prefix" ]; then
  echo "$prefix"
  exit 0
fi
[ -z "${1:-}" ] || die "unknown argument $1"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -e "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/work-${prefix##*/deps-}"
# Built in place (the libraries' CMake files and the wrappers keep absolute
# paths); only the marker written last makes the prefix count.
stage="$prefix"
sysroot="$stage/sysroot"
rm -rf "$work" "$stage"
mkdir -p "$work/src" "$work/toolchain" "$work/logs" "$stage/bin"
echo "windows-deps/arm64: building into $prefix (logs in $work/logs)" >&2
export PATH="$stage/bin:$PATH"

# Runs one step with its output in its own log, and says how long it took.
step() {
  local name="$1" started=$SECONDS
  shift
  if ! ("$@") >"$work/logs/$name.log" 2>&1 </dev/null; then
    echo "windows-deps/arm64: $name failed; the end of $work/logs/$name.log:" >&2
    tail -40 "$work/logs/$name.log" >&2
    exit 1
  fi
  echo "windows-deps/arm64: $name $((SECONDS - started))s" >&2
}

# The wrappers carry target, sysroot, runtime and linker, so that the
# libraries' own build systems see one cross compiler under the usual names.
wrappers() {
  local lld cc t
  if [ -x "$llvm_bin/ld.lld" ]; then
    lld="$llvm_bin/ld.lld"
  else
    (cd "$work/toolchain" && apt-get download -qq "lld-19=$llvm_version" && dpkg-deb -x lld-19_*.deb "$stage/lld")
    lld="$stage/lld/usr/lib/llvm-19/bin/ld.lld"
  fi
  # The resource folder's headers are clang's own; its lib folder takes the builtins.
  mkdir -p "$stage/clang/lib/windows"
  ln -s "$("$llvm_bin/clang" -print-resource-dir)/include" "$stage/clang/include"
  for cc in clang clang++; do
    printf '#!/bin/sh\nexec %s --target=%s --sysroot=%s -resource-dir=%s -fuse-ld=lld --ld-path=%s -rtlib=compiler-rt -unwindlib=libunwind -stdlib=libc++ -Wno-unused-command-line-argument "$@"\n' \
      "$llvm_bin/$cc" "$triple" "$sysroot" "$stage/clang" "$lld" >"$stage/bin/$triple-$cc"
    chmod +x "$stage/bin/$triple-$cc"
  done
  ln -s "$triple-clang" "$stage/bin/$triple-gcc"
  ln -s "$triple-clang++" "$stage/bin/$triple-g++"
  for t in ar ranlib dlltool nm objcopy strip windres; do ln -s "$(tool $t)" "$stage/bin/$triple-$t"; done
}

# mingw-w64 with Debian's patches; of LLVM only what the runtimes' build reads.
fetch_toolchain() {
  cd "$work/toolchain"
  apt-get source -qq "mingw-w64/$suite"
  apt-get source -qq --download-only "llvm-toolchain-19/$suite"
  local tarball top
  tarball="$(ls llvm-toolchain-19_*.orig.tar.xz)"
  top="${tarball%.orig.tar.xz}"
  tar xJf "$tarball" "${top}/cmake" "${top}/runtimes" "${top}/libcxx" "${top}/libcxxabi" "${top}/libunwind" \
    "${top}/compiler-rt" "${top}/llvm/cmake" "${top}/llvm/utils/llvm-lit" "${top}/llvm/utils/lit" "${top}/third-party" "${top}/pstl"
  mv "$top" llvm
  rm "$tarball"
}

crt() {
  local src
  src="$(find "$work/toolchain" -maxdepth 1 -type d -name 'mingw-w64-*' | head -1)"
  mkdir -p "$work/toolchain/headers" "$work/toolchain/crt"
  cd "$work/toolchain/headers"
  "$src/mingw-w64-headers/configure" --host=$triple --prefix="$sysroot/$triple" --with-default-msvcrt=ucrt
  make install
  cd "$work/toolchain/crt"
  "$src/mingw-w64-crt/configure" --host=$triple --prefix="$sysroot/$triple" --with-default-msvcrt=ucrt \
    --disable-lib32 --disable-lib64 --enable-libarm64 \
    CC=$triple-clang CXX=$triple-clang++ AR=$triple-ar RANLIB=$triple-ranlib DLLTOOL=$triple-dlltool
  make -j "$jobs"
  make install
  # This release lists HTTP.sys's exports for x86 and arm32 only; the
  # x64 list names the same undecorated functions.
  $triple-dlltool -m arm64 -d "$src/mingw-w64-crt/lib64/httpapi.def" -l "$sysroot/$triple/lib/libhttpapi.a"
}

# The compiler checks would link against the libraries built here.
runtime_cmake() {
  local dir="$1"; shift
  cmake -S "$work/toolchain/llvm/$dir" -B "$work/toolchain/build-${dir//\//-}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=ARM64 \
    -DCMAKE_C_COMPILER=$triple-clang -DCMAKE_CXX_COMPILER=$triple-clang++ \
    -DCMAKE_AR="$(tool ar)" -DCMAKE_RANLIB="$(tool ranlib)" -DCMAKE_C_COMPILER_WORKS=1 -DCMAKE_CXX_COMPILER_WORKS=1 "$@"
  cmake --build "$work/toolchain/build-${dir//\//-}" -j "$jobs"
  cmake --install "$work/toolchain/build-${dir//\//-}"
}
builtins() {
  runtime_cmake compiler-rt/lib/builtins -DCMAKE_C_COMPILER_TARGET=$triple -DCMAKE_ASM_COMPILER_TARGET=$triple \
    -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON -DLLVM_ENABLE_PER_TARGET_RUNTIME_DIR=OFF -DCMAKE_INSTALL_PREFIX="$stage/clang"
}
cxx_runtimes() {
  runtime_cmake runtimes -DCMAKE_INSTALL_PREFIX="$sysroot/$triple" -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" \
    -DLLVM_INCLUDE_TESTS=OFF -DLIBUNWIND_USE_COMPILER_RT=ON -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_INCLUDE_TESTS=OFF \
    -DLIBCXXABI_USE_COMPILER_RT=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON -DLIBCXXABI_ENABLE_SHARED=OFF \
    -DLIBCXXABI_HAS_WIN32_THREAD_API=ON -DLIBCXXABI_INCLUDE_TESTS=OFF \
    -DLIBCXX_USE_COMPILER_RT=ON -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_HAS_WIN32_THREAD_API=ON \
    -DLIBCXX_CXX_ABI=libcxxabi -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_INCLUDE_TESTS=OFF \
    -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INSTALL_MODULES=OFF
}

# The C++ runtime works when a program with threads and exceptions links
# into an arm64 executable.
check_runtime() {
  printf '%s\n' '#include <iostream>' '#include <stdexcept>' '#include <thread>' \
    'int main() { int n = 0; std::thread t([&] { n = 1; }); t.join();' \
    '  try { throw std::runtime_error("ok"); } catch (const std::exception& e) { std::cout << e.what() << n; } }' \
    >"$work/toolchain/check.cpp"
  $triple-clang++ -static "$work/toolchain/check.cpp" -o "$work/toolchain/check.exe"
  "$(tool readobj)" --file-headers "$work/toolchain/check.exe" | grep -q 'IMAGE_FILE_MACHINE_ARM64' ||
    { echo "check.exe is no arm64 executable"; return 1; }
}

openssl_config() {
  cat >"$work/openssl-arm64.conf" <<'EOF'
my %targets = (
    "mingw-arm64" => {
        inherit_from     => [ "mingw-common" ],
        sys_id           => "MINGWARM64",
        bn_ops           => add("SIXTY_FOUR_BIT"),
        uplink_arch      => undef,
        multilib         => "",
    },
);
EOF
}

step fetch-toolchain fetch_toolchain
step wrappers wrappers
step crt crt
step builtins builtins
step cxx-runtimes cxx_runtimes
step check-runtime check_runtime
openssl_config
# shellcheck disable=SC2034 # read by the OpenSSL recipe
openssl_asm="no-asm --config=$work/openssl-arm64.conf"

# The library recipes and their scheduler, as scripts/build-windows-deps.sh
# defines them (from its srcdir to its run_recipes).
recipes_text="$(sed -n '/^srcdir() /,/^run_recipes$/p' "$deps_script" | sed '$d')"
case "$recipes_text" in *'run_recipes() {'*) ;; *) die "no recipes found in $deps_script" ;; esac
eval "$recipes_text"
started=$SECONDS
run_recipes
echo "windows-deps/arm64: libraries $((SECONDS - started))s" >&2

printf '%s\n' "$key_lines" >"$stage/.key"
touch "$stage/.complete"
rm -rf "$work"
echo "$prefix"
