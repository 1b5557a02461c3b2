# The Linux edge of the application core against the real OS (no display needed).
file(GLOB linux_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(REMOVE_ITEM linux_test_sources ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp)
# The same private program folder per test process as the unit tests.
add_executable(linux_tests ${linux_test_sources} ${PROJECT_SOURCE_DIR}/tests/unit/programdir.cpp)
target_link_libraries(linux_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
gtest_discover_tests(linux_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS linux)

# The tray and notifications against a status notifier watcher and a notification server of the
# test's own, on a private bus and an X display the test starts (one of each per process).
add_executable(tray_tests ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp)
target_link_libraries(tray_tests PRIVATE talvorn_edge talvorn_core GTest::gtest)
gtest_discover_tests(tray_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS linux)
