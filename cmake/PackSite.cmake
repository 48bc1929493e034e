# Packs the web site and the language texts into the two 7z archives the
# controller carries:
#   cmake -DSITE=<source site folder> -DDRIVERS=<folder of made .DRV files>
#         -DOUT=<work folder> -DSEVENZIP=<7zr> -DNOBLE=<installed @noble/ciphers>
#         -DKEY_OFFSET=<device key offset> -P PackSite.cmake
# <OUT>/WebArchive.7z holds the folder HTML (pages, images, drivers);
# <OUT>/MessagesLanguage.7z holds MessagesLanguage.txt.
file(REMOVE_RECURSE "${OUT}/HTML")
file(REMOVE "${OUT}/WebArchive.7z" "${OUT}/MessagesLanguage.7z")
file(COPY "${SITE}/HTML" DESTINATION "${OUT}")
file(GLOB _drivers "${DRIVERS}/*.DRV")
file(COPY ${_drivers} DESTINATION "${OUT}/HTML/Drivers")
# The AES code of the pages and its licence, as npm installed them.
foreach(_module aes.js utils.js _polyval.js LICENSE)
  if(NOT EXISTS "${NOBLE}/${_module}")
    message(FATAL_ERROR "${NOBLE}/${_module} is missing: the npm install of the site failed")
  endif()
  file(COPY "${NOBLE}/${_module}" DESTINATION "${OUT}/HTML/lib/noble")
endforeach()
# The pages make the device key with the program's own offset.
file(WRITE "${OUT}/HTML/js/settings.js"
     "// Written at build time: the build settings the pages share with the program.\n"
     "export const DeviceKeyOffset = ${KEY_OFFSET};\n")
file(COPY "${SITE}/MessagesLanguage.txt" DESTINATION "${OUT}")
foreach(_pack "WebArchive.7z;HTML" "MessagesLanguage.7z;MessagesLanguage.txt")
  list(GET _pack 0 _archive)
  list(GET _pack 1 _what)
  execute_process(COMMAND "${SEVENZIP}" a -bd -y -mx=9 "${_archive}" "${_what}"
                  WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "packing ${_archive} failed (${_rc})")
  endif()
endforeach()
