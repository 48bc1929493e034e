# Writes a C++ source holding a file's bytes as an array:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -P EmbedFile.cmake
# The source defines `const unsigned char <name>[]` and `const unsigned <name>Size`.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Break the array into lines of 32 bytes so that compilers and editors cope.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Made at build time from ${INPUT}; do not edit.\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const unsigned ${SYMBOL}Size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${_bytes}0};\n"
  "const unsigned ${SYMBOL}Size = ${_size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
