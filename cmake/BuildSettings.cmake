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
# The maker master key from which every OSDP reader's own secure-channel base
# key is derived: 32 hexadecimal digits (16 bytes). Controllers that are to
# reach the same readers must be built with the same key.
set(ZR5_OSDP_MASTER_KEY "7C3A91E45F08B26DD4190AE37B65C2F8" CACHE STRING "OSDP maker master key (32 hex digits)")
if(NOT ZR5_OSDP_MASTER_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "ZR5_OSDP_MASTER_KEY must be 32 hexadecimal digits")
endif()
string(LENGTH "${ZR5_OSDP_MASTER_KEY}" _zr5_osdp_key_length)
if(NOT _zr5_osdp_key_length EQUAL 32)
  message(FATAL_ERROR "ZR5_OSDP_MASTER_KEY must be 32 hexadecimal digits")
endif()
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," ZR5_OSDP_MASTER_KEY_BYTES "${ZR5_OSDP_MASTER_KEY}")
# The expansion-module bus: values shared by every controller and module.
# Keys are 16 characters; the frame marker and the CRC's final XOR are 16 bits.
set(ZR5_MODULE_BROADCAST_KEY "Gorvinatulsemark" CACHE STRING "Module-bus broadcast key (16 characters)")
set(ZR5_MODULE_SESSION_MASTER_KEY "TerulioDamphexon" CACHE STRING "Module-bus session master key (16 characters)")
set(ZR5_MODULE_CHALLENGE_KEY "Quelmarivostepha" CACHE STRING "Module-bus challenge key (16 characters)")
set(ZR5_MODULE_BASE_BLOCK "Nyvardelothicune" CACHE STRING "Module-bus authentication base block (16 characters)")
set(ZR5_MODULE_FRAME_MARKER "0x5AC3" CACHE STRING "Module-bus frame marker (16 bits)")
set(ZR5_MODULE_CRC_XOR "0x0000" CACHE STRING "Final XOR of the module-bus CRC (16 bits)")
# The key of the web configuration file (backup and restore), 16 characters,
# the same on every panel so that a backup of one panel restores on another.
set(ZR5_CONFIG_FILE_KEY "Hd8&Ny3*Ue6^Ko1~" CACHE STRING "Key of the web configuration file (16 characters)")
foreach(_zr5_setting ZR5_MODULE_BROADCAST_KEY ZR5_MODULE_SESSION_MASTER_KEY ZR5_MODULE_CHALLENGE_KEY ZR5_MODULE_BASE_BLOCK
                     ZR5_CONFIG_FILE_KEY)
  string(LENGTH "${${_zr5_setting}}" _zr5_key_length)
  string(FIND "${${_zr5_setting}}" "\"" _zr5_quote)
  string(FIND "${${_zr5_setting}}" "\\" _zr5_backslash)
  if(NOT _zr5_key_length EQUAL 16 OR NOT _zr5_quote EQUAL -1 OR NOT _zr5_backslash EQUAL -1)
    message(FATAL_ERROR "${_zr5_setting} must be 16 characters without quote or backslash")
  endif()
endforeach()
# The web pages' factory logins: each is both the user name and the password
# of its login until the administration page changes them.
set(ZR5_WEB_INSTALLER_LOGIN "brevane" CACHE STRING "Factory installer login of the web pages")
set(ZR5_WEB_OPERATOR_LOGIN "brevane1" CACHE STRING "Factory operator login of the web pages")
foreach(_zr5_login ZR5_WEB_INSTALLER_LOGIN ZR5_WEB_OPERATOR_LOGIN)
  string(LENGTH "${${_zr5_login}}" _zr5_login_length)
  string(FIND "${${_zr5_login}}" "\\" _zr5_login_backslash)
  if(_zr5_login_length LESS 1 OR _zr5_login_length GREATER 32 OR NOT "${${_zr5_login}}" MATCHES "^[!#-~]+$"
     OR NOT _zr5_login_backslash EQUAL -1)
    message(FATAL_ERROR "${_zr5_login} must be 1 to 32 printable characters without blank or quote")
  endif()
endforeach()
# The one-byte offset of the web frames' device key recipe; the web pages
# make the same key with the same offset. At most 185 so that no key
# character becomes zero.
set(ZR5_WEB_DEVICE_KEY_OFFSET "42" CACHE STRING "Offset of the web device key characters (0 to 185)")
if(NOT ZR5_WEB_DEVICE_KEY_OFFSET MATCHES "^[0-9]+$" OR ZR5_WEB_DEVICE_KEY_OFFSET GREATER 185)
  message(FATAL_ERROR "ZR5_WEB_DEVICE_KEY_OFFSET must be a number from 0 to 185")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
