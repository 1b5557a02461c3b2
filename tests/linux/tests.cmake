# The Linux edge of the application core against the real OS (no display needed).
file(GLOB linux_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(REMOVE_ITEM linux_test_sources ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp)
# The same private program folder per test process as the unit tests.
add_executable(linux_tests ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${linux_test_sources}
                           ${PROJECT_SOURCE_DIR}/tests/unit/programdir.cpp)
# XTest: input the presence's idle clock sees.
pkg_check_modules(LINUX_XTEST REQUIRED IMPORTED_TARGET xtst)
target_link_libraries(linux_tests PRIVATE talvorn_edge talvorn_core test_world GTest::gtest PkgConfig::LINUX_XTEST)
gtest_discover_tests(linux_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS linux)

# The tray and notifications against a status notifier watcher and a notification server of the
# test's own, on a private bus and an X display the test starts (one of each per process).
pkg_check_modules(TRAY_XTEST REQUIRED IMPORTED_TARGET xtst)
add_executable(tray_tests ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp)
target_link_libraries(tray_tests PRIVATE talvorn_edge talvorn_core test_world GTest::gtest PkgConfig::TRAY_XTEST)
gtest_discover_tests(tray_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS linux)

# A program whose process tree plays one sine tone through pacat, for the application-audio tests.
add_executable(tone ${CMAKE_CURRENT_LIST_DIR}/tone.cpp)
add_dependencies(linux_tests tone)
target_compile_definitions(linux_tests PRIVATE TALVORN_TONE="$<TARGET_FILE:tone>")
