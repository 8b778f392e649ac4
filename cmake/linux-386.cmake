# The agent for 32-bit x86 Linux.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QV_CROSS_TRIPLE i686-linux-gnu)
set(QV_CROSS_MULTIARCH i386-linux-gnu)  # Debian's folder for the i386 architecture
set(QV_CROSS_EMULATOR qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
