# Cross build of the Windows kernel image with Debian's mingw-w64 toolchain
# (g++-mingw-w64-i686, binutils-mingw-w64-i686): 32-bit x86 Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(COMPOSITEBUS_CROSS_PREFIX i686-w64-mingw32 CACHE STRING "Prefix of the cross tools")
set(CMAKE_C_COMPILER ${COMPOSITEBUS_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${COMPOSITEBUS_CROSS_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${COMPOSITEBUS_CROSS_PREFIX}-windres)
set(CMAKE_OBJDUMP ${COMPOSITEBUS_CROSS_PREFIX}-objdump)

# Headers and import libraries come from the toolchain's own tree only.
set(CMAKE_FIND_ROOT_PATH /usr/${COMPOSITEBUS_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
