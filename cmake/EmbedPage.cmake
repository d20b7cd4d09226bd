# Writes OUT, a C++ table of every file under DIR (embeddedPage() of shell/page_files.h).
# OUT is replaced only when its text changes, so an unchanged page compiles nothing.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
if(NOT files)
  message(FATAL_ERROR "no page files in ${DIR}")
endif()
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "\\" "\\\\" name "${rel}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND arrays "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", {f${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}.tmp"
  "// Generated from ${DIR}.\n#include \"shell/page_files.h\"\n\nnamespace {\n${arrays}}\n\n"
  "namespace sorn::shell {\n\nstd::span<const PageFile> embeddedPage() {\n"
  "  static const PageFile files[] = {\n${entries}  };\n  return files;\n}\n\n}  // namespace sorn::shell\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
