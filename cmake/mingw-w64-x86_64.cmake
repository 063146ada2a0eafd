# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread model,
# which std::thread and std::mutex need). Libraries built for Windows by
# tools/install-windows-deps.sh are found under .deps/mingw; nothing of the
# Linux system's own libraries is looked at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELLIMAP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELLIMAP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLIMAP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLIMAP_MINGW_TRIPLE}-windres)

get_filename_component(VELLIMAP_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../.deps/mingw" ABSOLUTE)
set(VELLIMAP_MINGW_PREFIX "${VELLIMAP_MINGW_PREFIX}" CACHE PATH "Libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${VELLIMAP_MINGW_TRIPLE} ${VELLIMAP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the Windows libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "${VELLIMAP_MINGW_PREFIX}/lib/pkgconfig:${VELLIMAP_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs carry their C and C++ runtimes, so that Wine needs no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and test discovery run the programs under Wine, with a prefix of the
# build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
