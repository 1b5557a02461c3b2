find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
# The input hooks: XInput2 raw events on their own X connection.
pkg_check_modules(XINPUT REQUIRED IMPORTED_TARGET x11 xi)
# The presence's idle time: the screen-saver extension's time since the last input.
pkg_check_modules(XSS REQUIRED IMPORTED_TARGET xscrnsaver)
# Capture sources: the monitors from XRandR, thumbnails as JPEG.
pkg_check_modules(CAPTURE REQUIRED IMPORTED_TARGET xrandr libjpeg)
# One program's sound: the sound server's per-stream monitors.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

# An object library: the core calls into the edge, so the edge objects are linked before the core.
add_library(talvorn_edge OBJECT ${linux_sources})
target_link_libraries(talvorn_edge PUBLIC talvorn_core PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::CURL PkgConfig::OPENSSL
                                          PkgConfig::XINPUT PkgConfig::XSS PkgConfig::CAPTURE PkgConfig::PULSE
                                          ${CMAKE_DL_LIBS})

add_executable(talvorn src/app/main_linux.cpp)
target_link_libraries(talvorn PRIVATE talvorn_edge)
# glibc's backtrace() names our own frames only when they are in the dynamic symbol table.
target_link_options(talvorn PRIVATE -rdynamic)
set_target_properties(talvorn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The window icon, compiled into the program from assets/ as a byte array.
set(icon_png ${PROJECT_SOURCE_DIR}/assets/icon.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_png})
file(READ ${icon_png} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/gen/window_icon.h
     CONTENT "#pragma once\ninline constexpr unsigned char windowIconPng[] = {${icon_bytes}};\n" @ONLY)
