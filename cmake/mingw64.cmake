# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model),
# tests run under wine through cmake/wine-test-run.sh. cmake/mingw32.cmake sets
# QV_MINGW_ARCH to i686 and includes this file for 32-bit Windows.
#
# The libraries come from scripts/build-windows-deps.sh; their prefix is
# QV_WINDOWS_PREFIX (cache, or the environment: QV_WINDOWS_PREFIX for
# x86_64, QV_WINDOWS_I686_PREFIX for i686), else the one the script reports
# for the current sources and compiler.
if(NOT QV_MINGW_ARCH)
  set(QV_MINGW_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QV_MINGW_ARCH})
if(QV_MINGW_ARCH STREQUAL "x86_64")
  set(qv_prefix_env QV_WINDOWS_PREFIX)
else()
  set(qv_prefix_env QV_WINDOWS_I686_PREFIX)
endif()

set(QV_MINGW_TRIPLE ${QV_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QV_WINDOWS_PREFIX AND DEFINED ENV{${qv_prefix_env}})
  set(QV_WINDOWS_PREFIX "$ENV{${qv_prefix_env}}")
endif()
if(NOT QV_WINDOWS_PREFIX)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env QV_WINDOWS_ARCH=${QV_MINGW_ARCH}
            bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh --print-prefix
    OUTPUT_VARIABLE QV_WINDOWS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE qv_prefix_rc)
  if(NOT qv_prefix_rc EQUAL 0 OR NOT EXISTS "${QV_WINDOWS_PREFIX}/.complete")
    message(FATAL_ERROR "The Windows libraries are not built: run QV_WINDOWS_ARCH=${QV_MINGW_ARCH} scripts/build-windows-deps.sh")
  endif()
endif()
# A tree configured over another prefix (the libraries' recipes or sources
# changed since) forgets what it found there, so headers and libraries
# never come from two prefixes, nor from one the clean-up has removed; its
# pkg-config modules are asked for again too (pkg_check_modules would keep
# their flags and look for their libraries nowhere).
if(DEFINED CACHE{QV_WINDOWS_PREFIX_USED} AND NOT QV_WINDOWS_PREFIX_USED STREQUAL QV_WINDOWS_PREFIX)
  get_cmake_property(qv_cached CACHE_VARIABLES)
  foreach(qv_var IN LISTS qv_cached)
    get_property(qv_value CACHE ${qv_var} PROPERTY VALUE)
    string(FIND "${qv_value}" "${QV_WINDOWS_PREFIX_USED}" qv_at)
    if((qv_at GREATER -1 AND NOT qv_var STREQUAL "QV_WINDOWS_PREFIX_USED") OR qv_var MATCHES "^__pkg_config_checked_")
      unset(${qv_var} CACHE)
    endif()
  endforeach()
endif()
set(QV_WINDOWS_PREFIX_USED "${QV_WINDOWS_PREFIX}" CACHE INTERNAL "The library prefix this tree was configured over")
# try_compile projects read the toolchain again: hand them the prefix.
set(ENV{${qv_prefix_env}} "${QV_WINDOWS_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE} ${QV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs to ship.
# --allow-multiple-definition: in C++23 GCC 12's <typeinfo> defines
# type_info::operator== inline, which its static libstdc++ also holds
# out of line (GCC bug 110572); the two are the same function.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
# Linked by lld: see the script.
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.sh)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test-run.sh ${CMAKE_BINARY_DIR}/wine)
