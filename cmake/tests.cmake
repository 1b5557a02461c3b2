if(WIN32)
  # GoogleTest from Debian's sources, built with the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  # Debian's build of GoogleTest serves every Linux preset: the sanitizers need not see inside it.
  find_package(GTest REQUIRED CONFIG)
endif()
include(GoogleTest)

# A unit test's time limit catches a hang. Under ThreadSanitizer the heaviest ones (signatures over
# whole downloads) run ten times slower, 40 s alone here, so its limit is wider.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(TALVORN_UNIT_TIMEOUT 180)
else()
  set(TALVORN_UNIT_TIMEOUT 60)
endif()

# Unit tests of the portable core: built for every target, run under Wine for Windows.
file(GLOB unit_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(unit_tests ${unit_sources})
target_link_libraries(unit_tests PRIVATE talvorn_core GTest::gmock_main)
if(WIN32)
  # Under Wine a process start costs far more than a test: run the whole suite in one process, whose
  # output names each test as it starts, so a hang names its test.
  add_test(NAME unit_tests COMMAND unit_tests)
  set_tests_properties(unit_tests PROPERTIES TIMEOUT 300 LABELS unit)
else()
  gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${TALVORN_UNIT_TIMEOUT}
                       LABELS unit)
endif()

include(${PROJECT_SOURCE_DIR}/tests/capture/tests.cmake)

if(TALVORN_EDGE AND NOT WIN32)
  # Each Linux test program that starts processes or servers runs in a world of its own.
  add_library(test_world STATIC ${PROJECT_SOURCE_DIR}/tests/support/world.cpp)
  target_include_directories(test_world PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  include(${PROJECT_SOURCE_DIR}/tests/linux/tests.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/e2e/tests.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/net/tests.cmake)
endif()
if(TALVORN_EDGE AND WIN32)
  include(${PROJECT_SOURCE_DIR}/tests/win/tests.cmake)
endif()
if(TALVORN_EDGE)
  include(${PROJECT_SOURCE_DIR}/tests/transport/tests.cmake)
endif()
