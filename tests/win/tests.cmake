# The Windows edge against the real Win32 API, under Wine.
file(GLOB win_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(REMOVE_ITEM win_test_sources ${CMAKE_CURRENT_LIST_DIR}/presence_test.cpp)
add_executable(win_tests ${win_test_sources})
target_link_libraries(win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
# Started elevated by the input tests: it writes down the command line it was given.
add_executable(argsprobe ${CMAKE_CURRENT_LIST_DIR}/argsprobe.cpp)
add_dependencies(win_tests argsprobe)
target_compile_definitions(win_tests PRIVATE TALVORN_ARGS_PROBE_EXE="Z:$<TARGET_FILE:argsprobe>")
add_test(NAME win_tests COMMAND win_tests)
set_tests_properties(win_tests PROPERTIES TIMEOUT 300 LABELS win)

# A throwaway PKI made by OpenSSL on the build machine; the tests read it through Wine's Z: drive.
set(win_certs ${CMAKE_BINARY_DIR}/wincerts)
add_custom_command(OUTPUT ${win_certs}/facts
                   COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/makecerts.sh ${win_certs}
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/makecerts.sh)
add_custom_target(win_certs DEPENDS ${win_certs}/facts)
add_dependencies(win_tests win_certs)
target_compile_definitions(win_tests PRIVATE WIN_CERTS="Z:${win_certs}")


# The host window and its browser control against a stand-in WebView2 runtime (a DLL of our own,
# which plays the loader beside the test program). Both live in a folder of their own: the program
# beside win_tests must keep finding no runtime.
set(wv2_dir ${CMAKE_BINARY_DIR}/webview2)
add_library(fake_webview2 SHARED ${CMAKE_CURRENT_LIST_DIR}/webview2/fake_runtime.cpp)
target_include_directories(fake_webview2 PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fake_webview2 PRIVATE ole32 user32)
target_link_options(fake_webview2 PRIVATE -static)
set_target_properties(fake_webview2 PROPERTIES OUTPUT_NAME WebView2Loader PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${wv2_dir})

add_executable(webview2_tests ${CMAKE_CURRENT_LIST_DIR}/webview2/host_test.cpp ${TALVORN_WIN_RESOURCES})
target_link_libraries(webview2_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
set_target_properties(webview2_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${wv2_dir})
# A build of the next version, which the update test offers as the server's.
add_executable(talvorn_next WIN32 ${PROJECT_SOURCE_DIR}/src/app/main_win.cpp ${TALVORN_WIN_RESOURCES})
target_link_options(talvorn_next PRIVATE -municode)
target_link_libraries(talvorn_next PRIVATE talvorn_edge)
target_compile_definitions(talvorn_next PRIVATE TALVORN_APP_VERSION="2.6.43")
set_target_properties(talvorn_next PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${wv2_dir})
add_dependencies(webview2_tests fake_webview2 talvorn talvorn_next)
target_compile_definitions(webview2_tests PRIVATE TALVORN_EXE="Z:${CMAKE_BINARY_DIR}/talvorn.exe"
                                                  TALVORN_NEXT_EXE="Z:${wv2_dir}/talvorn_next.exe"
                                                  FAKE_RUNTIME="Z:${wv2_dir}/WebView2Loader.dll")
add_test(NAME webview2_tests COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb-wine $<TARGET_FILE:webview2_tests>)
set_tests_properties(webview2_tests PROPERTIES TIMEOUT 300 LABELS win COST 60)

add_test(NAME talvorn_imports COMMAND ${CMAKE_CURRENT_LIST_DIR}/imports.sh $<TARGET_FILE:talvorn>)
set_tests_properties(talvorn_imports PROPERTIES TIMEOUT 60 LABELS win)

# The desktop's tray icon, window procedure, window commands and window queries, with the program's
# icon resource, on a private X server.
add_executable(desktop_win_tests ${CMAKE_CURRENT_LIST_DIR}/desktop/desktop_test.cpp ${TALVORN_WIN_RESOURCES})
target_link_libraries(desktop_win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
add_test(NAME desktop_win_tests COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb-wine $<TARGET_FILE:desktop_win_tests>)
set_tests_properties(desktop_win_tests PROPERTIES TIMEOUT 120 LABELS win)

# The presence against other programs' processes and windows: a probe program copied under a game's or
# Spotify's name and started; its windows need a display.
add_executable(presenceprobe ${CMAKE_CURRENT_LIST_DIR}/presenceprobe.cpp)
target_link_libraries(presenceprobe PRIVATE shell32 user32)
add_executable(presence_win_tests ${CMAKE_CURRENT_LIST_DIR}/presence_test.cpp)
target_link_libraries(presence_win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
add_dependencies(presence_win_tests presenceprobe)
target_compile_definitions(presence_win_tests PRIVATE TALVORN_PRESENCE_PROBE_EXE="Z:$<TARGET_FILE:presenceprobe>")
add_test(NAME presence_win_tests COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb-wine $<TARGET_FILE:presence_win_tests>)
set_tests_properties(presence_win_tests PROPERTIES TIMEOUT 120 LABELS win)

# Capture's Windows edge: the child processes of the capture tool (played by a fake of our own, built
# here) and the windows, screens and pictures on offer, on a private X server.
add_executable(fakeffmpeg ${CMAKE_CURRENT_LIST_DIR}/capture/fakeffmpeg.cpp ${PROJECT_SOURCE_DIR}/src/capture/screen/process_win.cpp)
target_link_libraries(fakeffmpeg PRIVATE talvorn_core shell32)
set_target_properties(fakeffmpeg PROPERTIES OUTPUT_NAME ffmpeg RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakeffmpeg)
file(GLOB capture_win_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/capture/*_test.cpp)
add_executable(capture_win_tests ${capture_win_test_sources})
target_link_libraries(capture_win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
add_dependencies(capture_win_tests fakeffmpeg)
target_compile_definitions(capture_win_tests PRIVATE FAKE_FFMPEG_EXE="Z:${CMAKE_BINARY_DIR}/fakeffmpeg/ffmpeg.exe")
add_test(NAME capture_win_tests COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb-wine $<TARGET_FILE:capture_win_tests>)
set_tests_properties(capture_win_tests PROPERTIES TIMEOUT 180 LABELS win)

# One program's sound (Wine refuses process loopback: its texts) and the open-file dialog, whose
# windows need a display.
add_executable(audio_win_tests ${CMAKE_CURRENT_LIST_DIR}/audio/appaudio_test.cpp)
target_link_libraries(audio_win_tests PRIVATE talvorn_edge talvorn_core GTest::gtest_main)
add_test(NAME audio_win_tests COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb-wine $<TARGET_FILE:audio_win_tests>)
set_tests_properties(audio_win_tests PROPERTIES TIMEOUT 120 LABELS win)
