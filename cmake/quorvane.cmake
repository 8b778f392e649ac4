# Build helpers shared by every package.

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a unity batch every source is an included file, so GCC takes a class
  # holding a type of its own file's anonymous namespace for a header's.
  list(APPEND QV_WARNINGS -Wno-subobject-linkage)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's std::stable_sort calls its own get_temporary_buffer, which
  # it deprecates for C++23; clang reports that inside the library header.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-declarations>)
  # The pages' scripts are checked while compiling; clang's default step
  # budget for constant evaluation ends before the longest one is read
  # (GCC's is far larger).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=100000000>)
endif()

if(QV_TSAN)
  # -Wno-tsan: Asio completes handlers behind std::atomic_thread_fence, which
  # GCC warns that ThreadSanitizer does not model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # These builds exist to run tests, one process per test: a position-dependent
  # executable starts without applying millions of relocations each time.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(NOT WIN32)
  # Debug information goes compressed into objects and programs: the test
  # build links some eighty programs of several hundred megabytes each.
  add_compile_options(-gz=zlib)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(WIN32)
  # Wide (UTF-16) Win32 entry points only; no min/max macros over std::min;
  # Windows 10's API.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endif()

# The packages the Windows programs use: QV_WINDOWS_PROGRAMS configures only
# these (the server's libraries such as SQLite, Beast or libldap are not
# needed, nor built, for Windows). The installer reads the server's
# configuration, so config and what its checks stand on come along.
set(QV_WINDOWS_PACKAGES base deploy discover hostname svc winacl winreg winsetup setupui appsentry logging config i18n
    netproxy resolvers version ossl cli quorvane-setup osname agentsetup quorvane-agent webroot agentca agentchallenge
    httpc netdiag localca selfupdate updatesig sshrun texttmpl)

# The packages of the agent program, for the cross presets (QV_AGENT_ONLY),
# and those of them whose tests run there under the target's emulator.
set(QV_AGENT_PACKAGES agentca agentchallenge agentsetup appsentry base cli config crypto deploy discover hostname
    httpc httpd i18n localca logging netdiag netproxy netscan osname ossl resolvers selfupdate sshrun store svc
    texttmpl updatesig version webroot winacl winreg)
set(QV_AGENT_TESTED_PACKAGES agentca agentchallenge agentsetup base cli hostname logging osname ossl updatesig
    version webroot)

# The server's packages whose unit tests the server-windows preset builds
# (QV_WINDOWS_SERVER_TESTS; all of them are the target
# quorvane_windows_server_tests) and runs under wine: those whose code
# differs on Windows and others whose tests need no test peer. The windows
# preset already tests the agent's packages.
set(QV_WINDOWS_SERVER_TESTED_PACKAGES store crypto dnsname httpd tui auth dns scheduler web_core web_signin)

# The fuzz preset: every library carries libFuzzer's coverage hooks and the
# sanitizers; only the harnesses in fuzz/ link libFuzzer's main.
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (the fuzz preset uses clang-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every immediate subfolder of DIR that has a CMakeLists.txt, in name order,
# so a new package needs no edit here.
function(quorvane_add_subdirectories dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if("${dir}/${child}" STREQUAL "internal/embed")
      continue()  # added last by the top level
    endif()
    if(QV_WINDOWS_PROGRAMS AND NOT child IN_LIST QV_WINDOWS_PACKAGES)
      continue()
    endif()
    if(QV_AGENT_ONLY AND dir STREQUAL "internal" AND NOT child IN_LIST QV_AGENT_PACKAGES)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Sets var to the path of program target as a Windows test sees it: under
# wine the build folder is reached through drive Z:.
# quorvane_https_setting(VAR): ends the configuration unless the build value
# VAR is empty or an https address without query or blanks.
function(quorvane_https_setting var)
  if(NOT "${${var}}" MATCHES "^(https://[A-Za-z0-9.:/_-]+)?$")
    message(FATAL_ERROR "${var}: an https address without query or blanks, got \"${${var}}\"")
  endif()
endfunction()

function(quorvane_windows_program_path var target)
  set(path "$<TARGET_FILE:${target}>")
  if(CMAKE_CROSSCOMPILING)
    set(path "Z:${path}")
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

function(quorvane_apply_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QV_WARNINGS}>)
endfunction()

# quorvane_package(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PCH header ...])
# One static library per package: quorvane_<name>, include root internal/.
# PCH names heavy third-party headers to precompile, such as <nlohmann/json.hpp>.
function(quorvane_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  set(target quorvane_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
  quorvane_apply_warnings(${target})
endfunction()

# quorvane_package_testing(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PCH header ...])
# The package's test helpers (fixtures, fakes, test PKIs), in files named
# *_testing.h/.cpp: the library quorvane_<name>_testing, which links the
# package itself. Only tests and benchmarks link it; it is not built when
# both are off. Declare it before the package's quorvane_package_test, which
# then links it.
function(quorvane_package_testing name)
  if(NOT QV_BUILD_TESTS AND NOT QV_BUILD_BENCH AND NOT QV_WINDOWS_SERVER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  set(target quorvane_${name}_testing)
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC quorvane_${name} ${ARG_DEPS} GTest::gtest PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT name STREQUAL "base")
    target_link_libraries(${target} PUBLIC quorvane_base_testing)
  endif()
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
  quorvane_apply_warnings(${target})
endfunction()

# quorvane_reuse_test_pch(target): the test program compiles over one
# precompiled GoogleTest and gMock, made once for all of them; a test batch
# otherwise spends seconds parsing the two again.
function(quorvane_reuse_test_pch target)
  if(NOT TARGET quorvane_test_pch)
    add_library(quorvane_test_pch STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
    target_link_libraries(quorvane_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(quorvane_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    quorvane_apply_warnings(quorvane_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM quorvane_test_pch)
endfunction()

# quorvane_package_test(name SOURCES ... [DEPS ...] [LABELS ...])
# One test executable per package, discovered by CTest with the unit label.
# It links the package, its testing library if it has one, and the shared
# waits of quorvane_base_testing.
function(quorvane_package_test name)
  if(QV_WINDOWS_SERVER_TESTS AND NOT QV_BUILD_TESTS)
    if(NOT name IN_LIST QV_WINDOWS_SERVER_TESTED_PACKAGES)
      return()
    endif()
    if(NOT TARGET quorvane_windows_server_tests)
      add_custom_target(quorvane_windows_server_tests)
    endif()
    add_dependencies(quorvane_windows_server_tests quorvane_${name}_test)
  elseif(NOT QV_BUILD_TESTS OR (QV_AGENT_ONLY AND NOT name IN_LIST QV_AGENT_TESTED_PACKAGES))
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target quorvane_${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  if(TARGET quorvane_${name}_testing)
    target_link_libraries(${target} PRIVATE quorvane_${name}_testing)
  endif()
  target_link_libraries(${target} PRIVATE quorvane_${name} ${ARG_DEPS} quorvane_base_testing quorvane_testmain
                        GTest::gmock)
  # Tests find their data through this, not __FILE__, which ccache or a unity build may make relative.
  target_compile_definitions(${target} PRIVATE QV_PACKAGE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  quorvane_apply_warnings(${target})
  quorvane_reuse_test_pch(${target})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(discovery_timeout 60)
  if(CMAKE_CROSSCOMPILING_EMULATOR AND WIN32)
    # Run under wine: the first run may make the wine prefix. The label goes
    # on the folder, as discovered tests take only one label of their own.
    set_property(DIRECTORY APPEND PROPERTY LABELS wine)
    set(discovery_timeout 300)
  elseif(CMAKE_CROSSCOMPILING_EMULATOR)
    set_property(DIRECTORY APPEND PROPERTY LABELS cross)
    set(discovery_timeout 300)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT ${discovery_timeout})
endfunction()

# quorvane_embed(PREFIX virtual/dir BASE real/dir FILES f1 f2 ... [GENERATED_BY target ...])
# Registers files for the embedded table; each becomes PREFIX/<path relative to BASE>.
# Files made during the build name the targets that make them, so those run
# before the table is generated (and a change to a file regenerates it).
function(quorvane_embed)
  cmake_parse_arguments(ARG "" "PREFIX;BASE" "FILES;GENERATED_BY" ${ARGN})
  if(ARG_GENERATED_BY)
    set_property(GLOBAL APPEND PROPERTY QV_EMBED_GENERATORS ${ARG_GENERATED_BY})
  endif()
  if(NOT ARG_BASE)
    set(ARG_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${ARG_BASE} ${abs})
    if(ARG_PREFIX)
      set(rel "${ARG_PREFIX}/${rel}")
    endif()
    set_property(GLOBAL APPEND PROPERTY QV_EMBED_ENTRIES "${rel}=${abs}")
  endforeach()
endfunction()

# Generates the one table of embedded files into the embed package.
function(quorvane_embed_finalize)
  get_property(entries GLOBAL PROPERTY QV_EMBED_ENTRIES)
  list(SORT entries)
  set(list_file ${PROJECT_BINARY_DIR}/embed/entries.txt)
  set(out ${PROJECT_BINARY_DIR}/embed/embed_table.cpp)
  set(content "")
  set(depends "")
  foreach(e IN LISTS entries)
    string(APPEND content "${e}\n")
    string(REGEX REPLACE "^[^=]*=" "" abs "${e}")
    list(APPEND depends ${abs})
  endforeach()
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}" @ONLY)
  add_custom_command(OUTPUT ${out}
    COMMAND quorvane_embedgen ${list_file} ${out}
    DEPENDS quorvane_embedgen ${list_file} ${depends}
    COMMENT "Generating the table of embedded files"
    VERBATIM)
  target_sources(quorvane_embed PRIVATE ${out})
  get_property(generators GLOBAL PROPERTY QV_EMBED_GENERATORS)
  if(generators)
    add_dependencies(quorvane_embed ${generators})
  endif()
  # The table holds whole files in single literals, longer than the length
  # the standard requires compilers to support (clang warns under -Wpedantic).
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
endfunction()
