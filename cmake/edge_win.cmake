# An object library: the core calls into the edge, so the edge objects are linked before the core.
add_library(talvorn_edge OBJECT ${win_sources})
target_link_libraries(talvorn_edge PUBLIC talvorn_core shell32 user32 advapi32 dbghelp
                      winhttp crypt32 bcrypt shlwapi ws2_32)

add_executable(talvorn WIN32 src/app/main_win.cpp)
target_link_options(talvorn PRIVATE -municode)
target_link_libraries(talvorn PRIVATE talvorn_edge)
set_target_properties(talvorn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
