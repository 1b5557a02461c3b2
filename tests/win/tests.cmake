# The Windows edge against the real Win32 API, under Wine.
file(GLOB win_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(win_tests ${win_test_sources})
target_link_libraries(win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
add_test(NAME win_tests COMMAND win_tests --gtest_brief=1)
set_tests_properties(win_tests PROPERTIES TIMEOUT 300 LABELS win)
