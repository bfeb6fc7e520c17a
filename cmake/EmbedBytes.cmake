# cmake -DFROM=<file> -DOUT=<.cpp> -DNAME=<name> -P EmbedBytes.cmake
# Writes <file>'s bytes as the array palvenor::tray::<name>_bytes with its size <name>_size, as text (so
# that a compiler cache sees new bytes). A file whose text is unchanged is not written again.
cmake_minimum_required(VERSION 3.25)
foreach(var FROM OUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedBytes.cmake needs -D${var}=...")
  endif()
endforeach()
file(READ ${FROM} hex HEX)
file(SIZE ${FROM} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
get_filename_component(from ${FROM} NAME)
file(CONFIGURE OUTPUT ${OUT} CONTENT
  "// Generated from ${from}.\n#include <cstddef>\nnamespace palvenor::tray {\nextern unsigned char const ${NAME}_bytes[] = {${list}};\nextern std::size_t const ${NAME}_size = ${size};\n}\n")
