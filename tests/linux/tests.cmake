# The Linux edge of the application core against the real OS (no display needed).
file(GLOB linux_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
# The same private program folder per test process as the unit tests.
add_executable(linux_tests ${linux_test_sources} ${PROJECT_SOURCE_DIR}/tests/unit/programdir.cpp)
target_link_libraries(linux_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
gtest_discover_tests(linux_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS linux)
