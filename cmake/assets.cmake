# The local pages, compiled into the program from assets/ as byte arrays (both targets), so the
# program carries them and nothing outside it can change them.
function(talvorn_embed_pages header)
  set(body "#pragma once\n// Made by cmake/assets.cmake from assets/*.html.\n#include <string_view>\n\nnamespace talvorn::assets {\n")
  foreach(name unreachable.en unreachable.fa notloaded.en notloaded.fa)
    set(file ${PROJECT_SOURCE_DIR}/assets/${name}.html)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "char(0x\\1)," bytes "${hex}")
    string(REPLACE "." "_" id ${name})
    string(APPEND body "inline constexpr char ${id}_bytes[] = {${bytes}};\n"
                       "inline constexpr std::string_view ${id}{${id}_bytes, sizeof ${id}_bytes};\n")
  endforeach()
  string(APPEND body "}  // namespace talvorn::assets\n")
  file(CONFIGURE OUTPUT ${header} CONTENT "${body}" @ONLY)
endfunction()
talvorn_embed_pages(${CMAKE_BINARY_DIR}/gen/local_pages.h)
