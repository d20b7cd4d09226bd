file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT_DIR}/${SYMBOL}.h"
  "#pragma once\n#include <span>\nstd::span<const unsigned char> ${SYMBOL}();\n")
file(WRITE "${OUT_DIR}/${SYMBOL}.cpp.tmp"
  "#include \"${SYMBOL}.h\"\nstatic const unsigned char data[] = {${bytes}0};\n"
  "std::span<const unsigned char> ${SYMBOL}() { return {data, ${size}}; }\n")
file(RENAME "${OUT_DIR}/${SYMBOL}.cpp.tmp" "${OUT_DIR}/${SYMBOL}.cpp")
