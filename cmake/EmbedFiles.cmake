# Turns files into a C++ source that holds their bytes, so a program can serve them
# without reading anything at run time.  Run as a script:
#   cmake -DOUTPUT=out.cpp -DBASE=dir -DFILES=a.html,b.js -P EmbedFiles.cmake
# Each file becomes an entry {"/a.html", bytes, size} of rqfx::kEmbeddedFiles.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(n 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  # Sixteen bytes a line keeps the generated file readable and the compiler happy.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${n}[] = {\n  ${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Generated from the files of ${BASE} by cmake/EmbedFiles.cmake; do not edit.
#include <cstddef>

#include \"embedded_files.h\"

namespace rqfx {
namespace {
${body}}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${table}};
const size_t kEmbeddedFileCount = ${n};

}  // namespace rqfx
")
# Rewrite only on change, so an unchanged page does not relink rqfx.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
