# cmake -DDIR=<folder of <name>-<size>.png> -DOUT=<header> -P embed_trayicons.cmake
set(body "#pragma once\n// Made by cmake/embed_trayicons.cmake from the rendered assets/tray-*.svg.\n#include <cstddef>\n\nnamespace talvorn::trayicons {\n")
set(table "")
foreach(name base mute deaf)
  foreach(size 16 20 24 32 40 48)
    file(READ ${DIR}/${name}-${size}.png hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "inline constexpr unsigned char ${name}_${size}[] = {${bytes}};\n")
    string(APPEND table "    {\"${name}\", ${size}, ${name}_${size}, sizeof ${name}_${size}},\n")
  endforeach()
endforeach()
string(APPEND body "struct picture {\n  const char* name;\n  int size;\n  const unsigned char* bytes;\n  std::size_t length;\n};\n"
                   "inline constexpr picture all[] = {\n${table}};\n}  // namespace talvorn::trayicons\n")
file(WRITE ${OUT} "${body}")
