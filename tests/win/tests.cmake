# The Windows edge against the real Win32 API, under Wine.
file(GLOB win_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(win_tests ${win_test_sources})
target_link_libraries(win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
# Started elevated by the input tests: it writes down the command line it was given.
add_executable(argsprobe ${CMAKE_CURRENT_LIST_DIR}/argsprobe.cpp)
add_dependencies(win_tests argsprobe)
target_compile_definitions(win_tests PRIVATE TALVORN_ARGS_PROBE_EXE="Z:$<TARGET_FILE:argsprobe>")
add_test(NAME win_tests COMMAND win_tests --gtest_brief=1)
set_tests_properties(win_tests PROPERTIES TIMEOUT 300 LABELS win)

# A throwaway PKI made by OpenSSL on the build machine; the tests read it through Wine's Z: drive.
set(win_certs ${CMAKE_BINARY_DIR}/wincerts)
add_custom_command(OUTPUT ${win_certs}/facts
                   COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/makecerts.sh ${win_certs}
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/makecerts.sh)
add_custom_target(win_certs DEPENDS ${win_certs}/facts)
add_dependencies(win_tests win_certs)
target_compile_definitions(win_tests PRIVATE WIN_CERTS="Z:${win_certs}")

