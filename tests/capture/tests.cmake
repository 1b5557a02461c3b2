# The loopback stream servers against real client sockets, on both targets (under Wine for Windows).
if(WIN32)
  set(capture_client ${CMAKE_CURRENT_LIST_DIR}/client_win32.cpp)
else()
  set(capture_client ${CMAKE_CURRENT_LIST_DIR}/client_posix.cpp)
endif()
add_executable(capture_tests ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/appaudio_test.cpp ${CMAKE_CURRENT_LIST_DIR}/picker_test.cpp
                             ${capture_client})
target_link_libraries(capture_tests PRIVATE talvorn_core GTest::gmock_main)
if(WIN32)
  target_link_libraries(capture_tests PRIVATE ws2_32)
  add_test(NAME capture_tests COMMAND capture_tests)
  set_tests_properties(capture_tests PROPERTIES TIMEOUT 300 LABELS unit)
else()
  gtest_discover_tests(capture_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${TALVORN_UNIT_TIMEOUT} LABELS unit)
endif()
