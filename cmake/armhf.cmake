# The board build: 32-bit ARM hard-float with NEON, Debian's cross compiler, the libraries from
# the sysroot that scripts/armhf-sysroot unpacks (default build/armhf-sysroot; set
# TRK_ARMHF_SYSROOT to use another), and every program run under qemu-arm.
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# The C library and the compiler's own headers come from the cross compiler's packages; the
# sysroot adds the project's libraries and, for the emulator, the armhf runtime libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TRK_ARMHF_TRIPLE arm-linux-gnueabihf)

if(NOT TRK_ARMHF_SYSROOT)
  if(DEFINED ENV{TRK_ARMHF_SYSROOT})
    set(TRK_ARMHF_SYSROOT "$ENV{TRK_ARMHF_SYSROOT}")
  else()
    get_filename_component(TRK_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf-sysroot" ABSOLUTE)
  endif()
endif()
if(NOT EXISTS "${TRK_ARMHF_SYSROOT}/usr/include")
  message(FATAL_ERROR "no armhf sysroot in ${TRK_ARMHF_SYSROOT}: run scripts/armhf-sysroot")
endif()
# Try-compile projects read the toolchain file again: hand them the sysroot.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRK_ARMHF_SYSROOT)
set(ENV{TRK_ARMHF_SYSROOT} "${TRK_ARMHF_SYSROOT}")

set(CMAKE_C_COMPILER ${TRK_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRK_ARMHF_TRIPLE}-g++)

set(_trk_lib "${TRK_ARMHF_SYSROOT}/usr/lib/${TRK_ARMHF_TRIPLE}")
set(_trk_flags "-march=armv7-a -mfpu=neon -mfloat-abi=hard -isystem ${TRK_ARMHF_SYSROOT}/usr/include/${TRK_ARMHF_TRIPLE} -isystem ${TRK_ARMHF_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_trk_flags}")
# -Wno-psabi: the compiler notes on every std::pair or iterator passed by value that GCC 7.1
# changed how such arguments are passed; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "${_trk_flags} -Wno-psabi")
# -rpath-link: the linker finds the libraries' own dependencies in the sysroot.
set(_trk_ldflags "-L${_trk_lib} -L${TRK_ARMHF_SYSROOT}/lib/${TRK_ARMHF_TRIPLE} -Wl,-rpath-link,${_trk_lib} -Wl,-rpath-link,${TRK_ARMHF_SYSROOT}/lib/${TRK_ARMHF_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_trk_ldflags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_trk_ldflags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_trk_ldflags}")

# Libraries, headers and package files from the sysroot (then the cross compiler's own folder);
# programs (protoc) from the host.
set(CMAKE_FIND_ROOT_PATH "${TRK_ARMHF_SYSROOT}" /usr/${TRK_ARMHF_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${TRK_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "the host's protoc generates the code")

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${_trk_lib}/pkgconfig:${TRK_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TRK_ARMHF_SYSROOT}")

# ctest runs every test program under the emulator; tests that start another program of the
# tree (trkhost, devsim) get this command as TRK_EMULATOR and put it in front.
find_program(TRK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TRK_QEMU_ARM};-L;${TRK_ARMHF_SYSROOT}")
