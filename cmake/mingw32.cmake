# Cross build for 32-bit Windows (x86) with Debian's mingw-w64 i686
# compilers, over the libraries of QV_WINDOWS_ARCH=i686
# scripts/build-windows-deps.sh; tests run under wine's 32-bit side.
set(QV_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw64.cmake)
