# The server's own libraries for 64-bit Windows (SQLite, ICU, ldns,
# OpenLDAP's liblber and libldap, libpng, qrencode, argon2), sourced by
# scripts/build-windows-deps.sh for x86_64 only. Each recipe_NAME builds the
# source package NAME ("-" and "." as "_") from its unpacked source into
# $stage, with the driver's work, stage, triple, jobs, srcdir and cmake_lib;
# what it stands on is in server_needs. The driver's key hashes this file too.

server_sources=(sqlite3 icu ldns openldap libpng1.6 qrencode cryptsetup)
declare -A server_needs=([ldns]="openssl" [openldap]="openssl" [libpng1.6]="zlib" [qrencode]="libpng1.6")

# qrencode's Debian patch tarball is missing from the archive: apt-get source
# fails on it after fetching the rest, and only the original tarball is used.
fetch_qrencode() {
  local tarball
  apt-get source -qq --download-only "qrencode/$suite" || true
  tarball="$(ls "$work/src/qrencode_"*.orig.tar.* 2>/dev/null | head -1)"
  [ -n "$tarball" ] || die "no original tarball of qrencode/$suite"
  tar -xf "$tarball" -C "$work/src"
}

# A pkg-config file for a library that installs none fit for static linking.
server_pc() {
  local name="$1" version="$2" libs="$3" cflags="${4:-}"
  mkdir -p "$stage/lib/pkgconfig"
  cat >"$stage/lib/pkgconfig/$name.pc" <<PC
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name for the Windows build
Version: $version
Libs: -L\${libdir} $libs
Cflags: -I\${includedir} $cflags
PC
}

# SQLite: the host makes the amalgamation (it needs tclsh), the cross
# compiler compiles that one file.
recipe_sqlite3() {
  local src; src="$(srcdir sqlite3)"
  mkdir -p "$work/build-sqlite"
  cd "$work/build-sqlite"
  "$src/configure"
  make -j "$jobs" sqlite3.c
  ${triple}-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -c sqlite3.c -o sqlite3.o
  ${triple}-gcc-ar-posix rcs libsqlite3.a sqlite3.o
  mkdir -p "$stage/lib" "$stage/include"
  install -m 644 libsqlite3.a "$stage/lib/"
  install -m 644 sqlite3.h sqlite3ext.h "$stage/include/"
  server_pc sqlite3 3.40.1 -lsqlite3
}

# ICU: a host build supplies the tools the cross build runs (only icupkg
# and pkgdata, which package the prebuilt data, and the libraries they
# stand on). The server uses IDNA, the spoof checker and character
# properties, so formatting, collation, transliteration, break iteration
# and the legacy converters are compiled out of both builds: that more
# than halves the work, and the cross build's libraries keep every
# function the server calls. The cross compilers are named: configure
# would take the win32 thread model's, which has no std::mutex. The
# installed libsicudt.a is a stub; the real data library is copied over it.
recipe_icu() {
  local src; src="$(srcdir icu)/source"
  local common=(--disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex)
  local uconfig="-DUCONFIG_NO_FORMATTING=1 -DUCONFIG_NO_COLLATION=1 -DUCONFIG_NO_TRANSLITERATION=1"
  uconfig+=" -DUCONFIG_NO_BREAK_ITERATION=1 -DUCONFIG_NO_LEGACY_CONVERSION=1"
  local d
  mkdir -p "$work/build-icu-host/lib" "$work/build-icu-host/bin" "$work/build-icu"
  (cd "$work/build-icu-host" && CPPFLAGS="$uconfig" "$src/configure" "${common[@]}" &&
    make -j "$jobs" icudefs.mk config/icucross.mk config/icucross.inc &&
    for d in stubdata common i18n tools/toolutil tools/icupkg tools/pkgdata; do make -j "$jobs" -C "$d" || exit 1; done)
  cd "$work/build-icu"
  CPPFLAGS="$uconfig" CC=${triple}-gcc-posix CXX=${triple}-g++-posix \
    "$src/configure" --host=$triple --with-cross-build="$work/build-icu-host" --enable-static --disable-shared \
    --disable-tools "${common[@]}" --prefix="$stage"
  make -j "$jobs"
  make install
  cp lib/sicudt.a "$stage/lib/libsicudt.a"
}

# ldns over the prefix's OpenSSL. Its configure links test programs against
# the static libcrypto, which needs Winsock and the crypto API after it;
# that link succeeding hides Winsock from its check, told of windows.h here.
# edns.c alone does not include config.h, which brings Winsock's headers.
recipe_ldns() {
  local src cc; src="$(srcdir ldns)"
  cc="$work/ldns-cc"
  printf '#!/bin/sh\nexec %s "$@" -lws2_32 -lcrypt32 -lbcrypt -lgdi32\n' "${triple}-gcc-posix" >"$cc"
  chmod +x "$cc"
  cd "$src"
  ac_cv_header_windows_h=yes CC="$cc" ./configure --host=$triple --prefix="$stage" --with-ssl="$stage" --disable-gost \
    --disable-dane-ta-usage --disable-shared --enable-static --without-drill --without-examples --without-pyldns \
    --without-p5-dns-ldns
  sed -i '1i #include <ldns/config.h>' edns.c
  make -j "$jobs" lib
  make install-h install-lib
  server_pc ldns 1.8.3 "-lldns -lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt -lgdi32" -DUSE_WINSOCK
}

# OpenLDAP's client libraries only. Only librewrite (not built) needs a
# regular expression library, which mingw lacks: configure is told it is
# there. Cross-compiling, configure takes memcmp for broken and would have
# libldap call liblutil's, which is not installed; mingw's works.
recipe_openldap() {
  cd "$(srcdir openldap)"
  ac_cv_header_regex_h=yes ac_cv_search_regfree="none required" ol_cv_c_posix_regex=yes \
  ac_cv_func_memcmp_working=yes \
  CC=${triple}-gcc-posix ./configure --host=$triple --prefix="$stage" --disable-slapd --disable-backends --disable-overlays \
    --without-cyrus-sasl --with-tls=openssl --disable-shared --enable-static \
    CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" LIBS="-lws2_32 -lcrypt32 -lbcrypt -lgdi32"
  sed -i -e 's|^/\* #undef HAVE_WINSOCK2 \*/|#define HAVE_WINSOCK2 1|' -e '/^#define socklen_t /d' include/portable.h
  grep -q '^#define HAVE_WINSOCK2 1' include/portable.h
  make -C include
  make -C libraries/liblutil -j "$jobs"
  make -C libraries/liblber -j "$jobs"
  make -C libraries/libldap -j "$jobs"
  make -C include install
  make -C libraries/liblber install
  make -C libraries/libldap install
  rm -f "$stage"/lib/libl*ber*.la "$stage"/lib/libldap*.la
  server_pc ldap 2.5.13 "-lldap -llber -lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt -lgdi32"
}

recipe_libpng1_6() {
  cmake_lib libpng1.6 -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DZLIB_ROOT="$stage"
  server_pc libpng 1.6.39 "-lpng16 -lz"
}
recipe_qrencode() {
  cmake_lib qrencode -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DBUILD_SHARED_LIBS=OFF
  server_pc libqrencode 4.1.1 -lqrencode
}

# argon2: the reference implementation cryptsetup's source carries (its
# mirror tarball is gone); the same digests as Linux's libargon2.
recipe_cryptsetup() {
  local src f; src="$(srcdir cryptsetup)/lib/crypto_backend/argon2"
  mkdir -p "$work/build-argon2"
  cd "$work/build-argon2"
  for f in argon2 core encoding thread ref blake2/blake2b; do
    ${triple}-gcc-posix -O2 -I"$src" -c "$src/$f.c" -o "$(basename $f).o"
  done
  ${triple}-gcc-ar-posix rcs libargon2.a ./*.o
  mkdir -p "$stage/lib" "$stage/include"
  install -m 644 libargon2.a "$stage/lib/"
  install -m 644 "$src/argon2.h" "$stage/include/"
  server_pc libargon2 20171227 -largon2
}
