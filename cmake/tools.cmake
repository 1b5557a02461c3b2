# Developer tools: the stand-in server used by the local run and the end-to-end tests, so only beside
# the Linux program.
if(WIN32 OR NOT TALVORN_EDGE)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(console_html ${PROJECT_SOURCE_DIR}/tools/devservice/console.html)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${console_html})
file(READ ${console_html} CONSOLE_HTML)
configure_file(tools/devservice/console_page.h.in ${CMAKE_BINARY_DIR}/gen/devservice/console_page.h @ONLY)

add_executable(devservice tools/devservice/main.cpp)
target_include_directories(devservice PRIVATE ${CMAKE_BINARY_DIR}/gen/devservice)
target_include_directories(devservice SYSTEM PRIVATE ${TALVORN_SYSINC})
target_link_libraries(devservice PRIVATE PkgConfig::HTTPLIB Threads::Threads)
set_target_properties(devservice PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
