# OpenSSL and libcurl, cross-built from Debian's sources by scripts/build-mingw-deps (scripts/setup
# runs it) and linked statically: no library travels beside the program.
set(TALVORN_MINGW_DEPS /opt/talvorn-mingw-deps/current CACHE PATH "prefix of the cross-built OpenSSL and libcurl")
if(NOT EXISTS ${TALVORN_MINGW_DEPS}/lib/libcurl.a OR NOT EXISTS ${TALVORN_MINGW_DEPS}/lib/libssl.a)
  message(FATAL_ERROR "no cross-built OpenSSL and libcurl in ${TALVORN_MINGW_DEPS}: run scripts/build-mingw-deps")
endif()
foreach(lib crypto ssl curl)
  add_library(mingw_${lib} STATIC IMPORTED)
  set_target_properties(mingw_${lib} PROPERTIES IMPORTED_LOCATION ${TALVORN_MINGW_DEPS}/lib/lib${lib}.a
                                                INTERFACE_INCLUDE_DIRECTORIES ${TALVORN_MINGW_DEPS}/include)
endforeach()
set_target_properties(mingw_crypto PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;advapi32;user32;bcrypt")
set_target_properties(mingw_ssl PROPERTIES INTERFACE_LINK_LIBRARIES mingw_crypto)
set_target_properties(mingw_curl PROPERTIES INTERFACE_LINK_LIBRARIES "mingw_ssl;ws2_32;crypt32;bcrypt"
                                            INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# An object library: the core calls into the edge, so the edge objects are linked before the core.
add_library(talvorn_edge OBJECT ${win_sources})
target_link_libraries(talvorn_edge PUBLIC talvorn_core mingw_curl shell32 user32 gdi32 advapi32 dbghelp crypt32
                                          bcrypt ws2_32 ole32 uuid)

# The libraries are built with a section per function: keep only what the program calls.
target_link_options(talvorn_edge PUBLIC -Wl,--gc-sections)

# The window icon (made from assets/icon.png by scripts/make-ico) and the manifest, as resources.
enable_language(RC)
set(TALVORN_WIN_RESOURCES ${PROJECT_SOURCE_DIR}/src/app/talvorn_win.rc)
set_source_files_properties(${TALVORN_WIN_RESOURCES} PROPERTIES
                            OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon.ico;${PROJECT_SOURCE_DIR}/src/app/talvorn_win.manifest"
                            INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/assets;${PROJECT_SOURCE_DIR}/src/app")

add_executable(talvorn WIN32 src/app/main_win.cpp ${TALVORN_WIN_RESOURCES})
target_link_options(talvorn PRIVATE -municode)
target_link_libraries(talvorn PRIVATE talvorn_edge)
set_target_properties(talvorn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
