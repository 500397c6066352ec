# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads,
# so std::thread and std::mutex work), linked statically: the .exe needs no
# DLL beyond the system's own.
#
# MORROW_WINDOWS_DEPS names the folder that scripts/windows-deps.sh filled
# (OpenSSL, nghttp2, curl, zlib, GoogleTest, and the header-only libraries);
# it is the only place libraries and headers are looked up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

set(MORROW_WINDOWS_DEPS "$ENV{MORROW_WINDOWS_DEPS}" CACHE PATH "the Windows dependency folder (scripts/windows-deps.sh)")
if(NOT MORROW_WINDOWS_DEPS)
  message(FATAL_ERROR "set MORROW_WINDOWS_DEPS to the folder scripts/windows-deps.sh printed")
endif()

set(CMAKE_FIND_ROOT_PATH ${MORROW_WINDOWS_DEPS} /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${MORROW_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Large units (Asio, Beast, nlohmann) pass COFF's 2^16 section limit.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine, in a prefix of the build folder's own (made on first
# use; scripts/test.sh makes it anew before the tests), without Wine's
# debugging chatter.
set(MORROW_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
set(CMAKE_CROSSCOMPILING_EMULATOR env ${MORROW_WINE_ENV} wine)
