# Cross build for the device's processor: 32-bit big-endian MIPS.
set(PX_MIPS_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/mips-cross.cmake)
