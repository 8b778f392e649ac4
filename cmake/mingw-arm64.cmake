# Cross build for Windows on arm64: clang-19 and lld over the toolchain and
# libraries of scripts/windows-deps/arm64.sh (mingw-w64 CRT on the UCRT,
# compiler-rt builtins, libunwind, libc++abi, libc++; the agent's libraries).
# Nothing here runs an arm64 program: the tree builds programs, no tests.
#
# The prefix is QV_WINDOWS_ARM64_PREFIX (cache, or the environment), else
# the one the script reports for the current sources and compiler. The
# library recipes the script borrows from scripts/build-windows-deps.sh
# hand it as QV_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)

if(NOT QV_WINDOWS_ARM64_PREFIX AND QV_WINDOWS_PREFIX)
  set(QV_WINDOWS_ARM64_PREFIX "${QV_WINDOWS_PREFIX}")
endif()
if(NOT QV_WINDOWS_ARM64_PREFIX AND DEFINED ENV{QV_WINDOWS_ARM64_PREFIX})
  set(QV_WINDOWS_ARM64_PREFIX "$ENV{QV_WINDOWS_ARM64_PREFIX}")
endif()
if(NOT QV_WINDOWS_ARM64_PREFIX)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps/arm64.sh --print-prefix
    OUTPUT_VARIABLE QV_WINDOWS_ARM64_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE qv_prefix_rc)
  if(NOT qv_prefix_rc EQUAL 0 OR NOT EXISTS "${QV_WINDOWS_ARM64_PREFIX}/.complete")
    message(FATAL_ERROR "The Windows arm64 toolchain and libraries are not built: run scripts/windows-deps/arm64.sh")
  endif()
endif()
# try_compile projects read the toolchain again: hand them the prefix.
set(ENV{QV_WINDOWS_ARM64_PREFIX} "${QV_WINDOWS_ARM64_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_ARM64_PREFIX)

# The script's wrappers carry the target, the sysroot, the runtime
# libraries and the linker.
set(qv_arm64_bin ${QV_WINDOWS_ARM64_PREFIX}/bin/aarch64-w64-mingw32)
set(CMAKE_C_COMPILER ${qv_arm64_bin}-clang)
set(CMAKE_CXX_COMPILER ${qv_arm64_bin}-clang++)
set(CMAKE_RC_COMPILER ${qv_arm64_bin}-windres)
set(CMAKE_AR ${qv_arm64_bin}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${qv_arm64_bin}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${QV_WINDOWS_ARM64_PREFIX}/sysroot/aarch64-w64-mingw32 ${QV_WINDOWS_ARM64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# libc++ of this release keeps std::jthread and std::stop_token among its
# experimental parts.
set(CMAKE_CXX_FLAGS_INIT "-fexperimental-library")
# One self-contained executable: the C++ runtime is linked in; the UCRT and
# the system's DLLs are all it imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
