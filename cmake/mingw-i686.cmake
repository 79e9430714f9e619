# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (the posix thread model: the
# runtime and the tests use std::thread, std::mutex and std::condition_variable, which the win32
# model lacks). The executables run under wine (CMAKE_CROSSCOMPILING_EMULATOR, set by
# scripts/test), which also lists the GoogleTest cases.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE arithmetic as on x86-64, so that floating-point results (Vorbis PCM above all) equal the
# Linux build's to the bit; x87 arithmetic differs in the last place.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# Self-contained executables (no mingw runtime DLLs beside them) that may use more than 2 GB.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--large-address-aware")

# The cross-built dependencies (scripts/test --target windows keeps them in a cache folder).
set(VP_WINDOWS_DEPENDENCIES "" CACHE PATH "Prefix of the cross-built libraries")
if(VP_WINDOWS_DEPENDENCIES)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VP_WINDOWS_DEPENDENCIES})
  list(APPEND CMAKE_PREFIX_PATH ${VP_WINDOWS_DEPENDENCIES})
endif()
