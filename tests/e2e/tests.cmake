# Linux process-level and end-to-end tests: the real program under Xvfb with the devservice.
pkg_check_modules(E2E_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(E2E_XTEST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(E2E_GIO REQUIRED IMPORTED_TARGET gio-2.0)

# Test-only programs that drive pieces of the core in their own process (so a test can kill them).
add_executable(saveloop ${PROJECT_SOURCE_DIR}/tests/e2e/saveloop.cpp)
target_link_libraries(saveloop PRIVATE talvorn_core)
add_executable(webhost_probe ${PROJECT_SOURCE_DIR}/tests/e2e/webhost_probe.cpp)
target_link_libraries(webhost_probe PRIVATE talvorn_edge)
# Preloaded into the program by the crash tests: faults raised inside its handling of a page message.
add_library(crashhook SHARED ${PROJECT_SOURCE_DIR}/tests/e2e/crashhook.cpp)
target_link_libraries(crashhook PRIVATE PkgConfig::GTK PkgConfig::WEBKIT ${CMAKE_DL_LIBS})
# Preloaded into the program by the hotkey tests: its X connections never deliver a raw key release.
add_library(droprelease SHARED ${PROJECT_SOURCE_DIR}/tests/e2e/droprelease.cpp)
target_link_libraries(droprelease PRIVATE PkgConfig::XINPUT ${CMAKE_DL_LIBS})
add_executable(titledwindow ${PROJECT_SOURCE_DIR}/tests/e2e/titledwindow.cpp)
target_link_libraries(titledwindow PRIVATE PkgConfig::XINPUT)
# A window that a test drags a link or a file from.
add_executable(dragsource ${PROJECT_SOURCE_DIR}/tests/e2e/dragsource.cpp)
target_link_libraries(dragsource PRIVATE PkgConfig::GTK)
add_executable(msgbox_probe ${PROJECT_SOURCE_DIR}/tests/e2e/msgbox_probe.cpp)
target_link_libraries(msgbox_probe PRIVATE talvorn_edge)
# The program with a 2 s wait for the page's ready report in place of 25 s, so the tests see the
# load watchdog's whole course within their patience; nothing outside the build can shorten it.
add_executable(talvorn_quickwatch ${PROJECT_SOURCE_DIR}/src/app/main_linux.cpp)
target_link_libraries(talvorn_quickwatch PRIVATE talvorn_edge)
target_compile_definitions(talvorn_quickwatch PRIVATE TALVORN_READY_WAIT_MS=2000)
target_link_options(talvorn_quickwatch PRIVATE -rdynamic)
# A build of the next version, which the update tests offer as the service's.
add_executable(talvorn_next ${PROJECT_SOURCE_DIR}/src/app/main_linux.cpp)
target_link_libraries(talvorn_next PRIVATE talvorn_edge)
target_compile_definitions(talvorn_next PRIVATE TALVORN_APP_VERSION="2.6.43")
target_link_options(talvorn_next PRIVATE -rdynamic)

# The harness, shared by the tests and the whole-process benchmarks.
add_library(e2e_harness STATIC ${PROJECT_SOURCE_DIR}/tests/e2e/harness.cpp)
target_include_directories(e2e_harness PUBLIC ${PROJECT_SOURCE_DIR}/tests/e2e)
target_include_directories(e2e_harness SYSTEM PUBLIC ${TALVORN_SYSINC})
target_link_libraries(e2e_harness PUBLIC test_world GTest::gtest PkgConfig::E2E_HTTPLIB Threads::Threads)
target_compile_definitions(e2e_harness PRIVATE
  TALVORN_E2E_PROGRAM="$<TARGET_FILE:talvorn>"
  TALVORN_E2E_DEVSERVICE="$<TARGET_FILE:devservice>"
  TALVORN_E2E_HELPERS="$<TARGET_FILE_DIR:saveloop>"
  TALVORN_E2E_ARTIFACTS="${CMAKE_BINARY_DIR}/e2e-artifacts")
add_dependencies(e2e_harness talvorn devservice saveloop webhost_probe crashhook droprelease msgbox_probe titledwindow dragsource tone
                 talvorn_quickwatch
                 talvorn_next)

file(GLOB e2e_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/*_test.cpp)
add_executable(e2e_tests ${PROJECT_SOURCE_DIR}/tests/e2e/main.cpp ${e2e_sources})
# The hotkey tests' own X client; the tray tests' desktop services on the session bus.
target_link_libraries(e2e_tests PRIVATE e2e_harness PkgConfig::XINPUT PkgConfig::E2E_XTEST PkgConfig::E2E_GIO)
target_include_directories(e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/linux)
target_compile_definitions(e2e_tests PRIVATE TALVORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# COST: the long whole-program tests start before the short ones, which fill the gaps.
gtest_discover_tests(e2e_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180 LABELS e2e COST 20)

if(TALVORN_BENCH)
  include(${PROJECT_SOURCE_DIR}/bench/bench.cmake)
endif()
