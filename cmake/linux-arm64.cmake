# The agent for 64-bit ARM Linux.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_CROSS_TRIPLE aarch64-linux-gnu)
set(QV_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
