# Cross build for 32-bit little-endian MIPS, the same processor with the
# other byte order: the suite run under qemu-mipsel shows what assumes the
# device's big-endian order.
set(PX_MIPS_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips-cross.cmake)
