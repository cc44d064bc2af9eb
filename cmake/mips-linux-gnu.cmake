# Cross build for the device's processor: 32-bit big-endian MIPS.
# Tests run under user-mode emulation (qemu-mips).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(PX_MIPS_SYSROOT /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${PX_MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L ${PX_MIPS_SYSROOT})
# Sandboxes of the tests (init in namespaces, staged roots) start through
# tools/emulate.sh --host, where every MIPS executable runs under qemu-mips.
set(PX_EMULATE_ARCH mips)
set(PX_EMULATE_SYSROOT ${PX_MIPS_SYSROOT})
