# The shipping build: the controller vendor's OpenWrt SDK, soft-float MIPS.
#
# From the SDK's environment:
#   STAGING_DIR         the SDK's staging_dir (its compiler wrappers need it)
#   OPENWRT_TOOLCHAIN   staging_dir/toolchain-mipsel_<cpu>_gcc-<version>_<libc>
#   OPENWRT_TARGET      staging_dir/target-mipsel_<cpu>_<libc>, holding jsoncpp
#                       (package libjsoncpp) and the Boost headers
#   OPENWRT_CROSS       optional: the compiler prefix, if not found below
foreach(var STAGING_DIR OPENWRT_TOOLCHAIN OPENWRT_TARGET)
    if(NOT DEFINED ENV{${var}})
        message(FATAL_ERROR "Set ${var} to the OpenWrt SDK's folder (see README.md: Building the shipping library).")
    endif()
endforeach()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

if(DEFINED ENV{OPENWRT_CROSS})
    set(cross $ENV{OPENWRT_CROSS})
else()
    file(GLOB compilers "$ENV{OPENWRT_TOOLCHAIN}/bin/mipsel-openwrt-linux*-g++")
    list(SORT compilers)
    list(GET compilers 0 compiler)
    if(NOT compiler)
        message(FATAL_ERROR "No mipsel-openwrt-linux*-g++ in $ENV{OPENWRT_TOOLCHAIN}/bin; set OPENWRT_CROSS.")
    endif()
    string(REGEX REPLACE "g\\+\\+$" "" cross "${compiler}")
endif()
set(CMAKE_CXX_COMPILER ${cross}g++)

# The controller has no floating-point unit.
set(CMAKE_CXX_FLAGS_INIT "-msoft-float")
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "")

set(CMAKE_FIND_ROOT_PATH $ENV{OPENWRT_TARGET} $ENV{OPENWRT_TOOLCHAIN})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(MPM_TARGET_POINTER_BYTES 4 CACHE STRING "" FORCE)
# The SDK brings no emulator here: the library and the contract checks only.
set(MPM_TESTS OFF CACHE BOOL "" FORCE)
