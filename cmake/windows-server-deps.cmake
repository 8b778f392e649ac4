# The server's libraries for 64-bit Windows, from the prefix of
# scripts/build-windows-deps.sh (scripts/windows-deps/server.sh), under the
# target names the packages link on Linux. Included by dependencies.cmake
# for a whole-tree Windows build (the server-windows preset).
find_package(SQLite3 REQUIRED)

# The libraries without a CMake package come by pkg-config, from the
# prefix's own .pc files only.
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${QV_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET GLOBAL libargon2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET GLOBAL ldns)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET GLOBAL libpng)

# ICU, static: its data library last, and its headers told so.
foreach(part uc i18n data)
  set(lib_uc sicuuc)
  set(lib_i18n sicuin)
  set(lib_data sicudt)
  # In lib: ICU's install leaves a second copy of the data library in bin.
  find_library(QV_ICU_${part}_LIBRARY NAMES lib${lib_${part}}.a PATHS ${QV_WINDOWS_PREFIX}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(ICU::${part} STATIC IMPORTED GLOBAL)
  set_target_properties(ICU::${part} PROPERTIES IMPORTED_LOCATION ${QV_ICU_${part}_LIBRARY}
                                                INTERFACE_INCLUDE_DIRECTORIES ${QV_WINDOWS_PREFIX}/include
                                                INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
endforeach()
set_property(TARGET ICU::uc PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
set_property(TARGET ICU::i18n PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

# Boost: the headers of the build machine (they are the same for every
# platform) through a folder that holds only Boost, and Boost.URL's
# compiled part made here.
set(qv_boost_only ${CMAKE_BINARY_DIR}/boost-only)
file(MAKE_DIRECTORY ${qv_boost_only})
file(CREATE_LINK /usr/include/boost ${qv_boost_only}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${qv_boost_only}
                                                INTERFACE_INCLUDE_DIRECTORIES ${qv_boost_only}
                                                INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
                                                INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(qv_boost_url STATIC ${PROJECT_SOURCE_DIR}/internal/netproxy/boost_url_src.cpp)
target_link_libraries(qv_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS qv_boost_url)
