# Shared part of the Linux cross builds of the agent: Debian's cross compiler
# for QV_CROSS_TRIPLE and the target's libraries installed as multiarch
# packages (scripts/packages/cross.txt) under /usr/lib/QV_CROSS_MULTIARCH
# (the triple unless it differs), tests run under QV_CROSS_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT QV_CROSS_MULTIARCH)
  set(QV_CROSS_MULTIARCH ${QV_CROSS_TRIPLE})
endif()

set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${QV_CROSS_TRIPLE}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_CROSS_TRIPLE}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${QV_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_MULTIARCH})

# Headers of multiarch packages are shared in /usr/include; libraries and
# CMake and pkg-config files are the target's own under /usr/lib/<triple>.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QV_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The program runs on the target's own libraries, which the multiarch
# packages put where its dynamic loader looks on this machine too.
if(QV_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_CROSS_EMULATOR})
endif()
