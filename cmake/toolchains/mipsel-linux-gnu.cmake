# The controller's architecture (32-bit little-endian MIPS) with Debian's
# cross compiler; programs run under qemu. scripts/setup-mipsel unpacks the
# target's jsoncpp into MPM_MIPSEL_DEPS (default build/mipsel-deps).
#
# Debian's cross libraries are hard-float. The library that ships is built
# with the controller vendor's SDK (openwrt-mipsel.cmake), soft-float.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(DEFINED ENV{MPM_MIPSEL_DEPS})
    set(MPM_MIPSEL_DEPS $ENV{MPM_MIPSEL_DEPS})
else()
    get_filename_component(MPM_MIPSEL_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/mipsel-deps" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${MPM_MIPSEL_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-mipsel -L /usr/mipsel-linux-gnu
    -E LD_LIBRARY_PATH=${MPM_MIPSEL_DEPS}/usr/lib/mipsel-linux-gnu)

# What the controller's answers look like: 803 hands out 4-byte addresses.
set(MPM_TARGET_POINTER_BYTES 4 CACHE STRING "" FORCE)
