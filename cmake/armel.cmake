# Cross build for the panel's CPU: 32-bit ARMv5, Debian's armel
# (arm-linux-gnueabi). The C library comes with Debian's cross compiler; the
# other libraries (wolfSSL, OpenSSL, Paho MQTT C, GoogleTest) are unpacked
# from their armel packages into ZR5_ARMEL_SYSROOT (scripts/cross-test makes
# it), because the armel -dev packages cannot be installed beside newer amd64
# versions of the same libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

if(NOT ZR5_ARMEL_SYSROOT)
  set(ZR5_ARMEL_SYSROOT "$ENV{ZR5_ARMEL_SYSROOT}")
endif()
if(NOT ZR5_ARMEL_SYSROOT OR NOT EXISTS "${ZR5_ARMEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "armel: set ZR5_ARMEL_SYSROOT to the folder with the unpacked armel packages (scripts/cross-test makes it)")
endif()
# Passed on to the test-program checks that CMake configures on its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZR5_ARMEL_SYSROOT)

set(_armel_lib "${ZR5_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi")
# 64-bit file offsets and inode numbers (readdir on large file systems) and a
# 64-bit time_t: validity dates run well past 2038.
set(_armel_flags "-Wno-psabi -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -isystem ${ZR5_ARMEL_SYSROOT}/usr/include/arm-linux-gnueabi -isystem ${ZR5_ARMEL_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_armel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_armel_flags}")
# ARMv5 has no 64-bit atomic instructions: those operations live in libatomic.
set(_armel_link "-L${_armel_lib} -Wl,-rpath-link,${_armel_lib}")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_armel_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_armel_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_armel_link}")

set(CMAKE_FIND_ROOT_PATH "${ZR5_ARMEL_SYSROOT}" /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the armel .pc files and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} "${_armel_lib}/pkgconfig:${ZR5_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZR5_ARMEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under user-mode emulation: the guest's loader and C library come
# from the cross compiler, the other libraries from the sysroot.
find_program(ZR5_QEMU_ARM qemu-arm)
if(ZR5_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZR5_QEMU_ARM};-L;/usr/arm-linux-gnueabi;-E;LD_LIBRARY_PATH=${_armel_lib}")
endif()
