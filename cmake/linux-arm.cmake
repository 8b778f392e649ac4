# The agent for 32-bit ARM Linux (ARMv7, hard float).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QV_CROSS_TRIPLE arm-linux-gnueabihf)
set(QV_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
