# Cross build for 32-bit little-endian MIPS, the same processor with the
# other byte order: the suite run under qemu-mipsel shows what assumes the
# device's big-endian order.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(PX_MIPS_SYSROOT /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${PX_MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${PX_MIPS_SYSROOT})
# Sandboxes of the tests (init in namespaces, staged roots) start through
# tools/emulate.sh --host, where every MIPS executable runs under qemu-mipsel.
set(PX_EMULATE_ARCH mipsel)
set(PX_EMULATE_SYSROOT ${PX_MIPS_SYSROOT})
