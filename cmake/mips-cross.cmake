# What the two MIPS cross builds share; the toolchain file that includes it
# sets PX_MIPS_ARCH: mips (the device, big-endian) or mipsel.  The tool
# chain and the C library are Debian's PX_MIPS_ARCH-linux-gnu packages, and
# tests run under user-mode emulation (qemu-PX_MIPS_ARCH).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PX_MIPS_ARCH})
set(CMAKE_C_COMPILER ${PX_MIPS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${PX_MIPS_ARCH}-linux-gnu-g++)
set(PX_MIPS_SYSROOT /usr/${PX_MIPS_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${PX_MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${PX_MIPS_ARCH} -L ${PX_MIPS_SYSROOT})
# Sandboxes of the tests (init in namespaces, staged roots) start through
# tools/emulate.sh --host, where every executable of the build runs under
# the same emulator.
set(PX_EMULATE_ARCH ${PX_MIPS_ARCH})
set(PX_EMULATE_SYSROOT ${PX_MIPS_SYSROOT})
