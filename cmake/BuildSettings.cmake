# Values compiled into one generated header. They are settings rather than
# literals in the code; the defaults are the values the board ships with.
set(ZR5_PCBD_GUARD_WORD "0x5A3CC3A5" CACHE STRING "Guard word of the board-data flash write")
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
