# Values compiled into one generated header. They are settings rather than
# literals in the code; the defaults are the values the board ships with.
set(ZR5_PCBD_GUARD_WORD "0x5A3CC3A5" CACHE STRING "Guard word of the board-data flash write")
# The IP host link's built-in AES-128 key: exactly 16 characters.
set(ZR5_IPLINK_DEFAULT_KEY "Wm4#Lp9@Xs2%Qv7!" CACHE STRING "Built-in key of the IP host link (16 characters)")
string(LENGTH "${ZR5_IPLINK_DEFAULT_KEY}" _zr5_key_length)
string(FIND "${ZR5_IPLINK_DEFAULT_KEY}" "\"" _zr5_quote)
string(FIND "${ZR5_IPLINK_DEFAULT_KEY}" "\\" _zr5_backslash)
if(NOT _zr5_key_length EQUAL 16 OR NOT _zr5_quote EQUAL -1 OR NOT _zr5_backslash EQUAL -1)
  message(FATAL_ERROR "ZR5_IPLINK_DEFAULT_KEY must be 16 characters without quote or backslash")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
