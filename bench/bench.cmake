# Whole-process benchmarks (Linux): they run the real program under the end-to-end harness and compare
# it with a bare WebKitGTK program measured in the same run.
add_executable(bench_bare_webkit ${PROJECT_SOURCE_DIR}/bench/bare_webkit.cpp)
target_link_libraries(bench_bare_webkit PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)

add_executable(bench_startup ${PROJECT_SOURCE_DIR}/bench/startup.cpp)
target_link_libraries(bench_startup PRIVATE e2e_harness)
target_compile_definitions(bench_startup PRIVATE TALVORN_BENCH_BARE="$<TARGET_FILE:bench_bare_webkit>")

# The script bridge against a bare WebKitGTK message handler; starts its own Xvfb.
add_executable(bench_bridge ${PROJECT_SOURCE_DIR}/bench/bridge/bridge_bench.cpp)
target_link_libraries(bench_bridge PRIVATE talvorn_edge)

# Checking downloads: signature of a 100 MiB file, SHA-256 against sha256sum.
add_executable(bench_update ${PROJECT_SOURCE_DIR}/bench/update/update_bench.cpp)
target_link_libraries(bench_update PRIVATE talvorn_core)

# Global input: matching one event against 50 bindings, and a key press from XTest to the page beside
# a plain XInput2 client.
find_package(benchmark REQUIRED)
add_executable(bench_hotkeys ${PROJECT_SOURCE_DIR}/bench/input/hotkeys_bench.cpp)
target_link_libraries(bench_hotkeys PRIVATE talvorn_core benchmark::benchmark)
add_executable(bench_keypress ${PROJECT_SOURCE_DIR}/bench/input/keypress_bench.cpp)
target_link_libraries(bench_keypress PRIVATE e2e_harness PkgConfig::XINPUT PkgConfig::E2E_XTEST benchmark::benchmark)

# The tray: a voice-state change on the UI thread to the tray host's signal, on a private bus.
add_executable(bench_tray ${PROJECT_SOURCE_DIR}/bench/desktop/tray_bench.cpp)
target_include_directories(bench_tray PRIVATE ${PROJECT_SOURCE_DIR}/tests/linux)
target_link_libraries(bench_tray PRIVATE talvorn_edge benchmark::benchmark)

# The presence: one pass over a list of 500 processes, and the walk over /proc.
add_executable(bench_presence ${PROJECT_SOURCE_DIR}/bench/presence/pass_bench.cpp)
target_link_libraries(bench_presence PRIVATE talvorn_edge benchmark::benchmark)

# A link opened while the program runs, from the second start to the running program's page.
add_executable(bench_link_handoff ${PROJECT_SOURCE_DIR}/bench/links/handoff_bench.cpp)
target_link_libraries(bench_link_handoff PRIVATE e2e_harness)

# Screen capture: the "/gc" relay's throughput and latency, start to first bytes, and the list of sources.
add_executable(bench_capture ${PROJECT_SOURCE_DIR}/bench/capture/capture_bench.cpp)
target_link_libraries(bench_capture PRIVATE e2e_harness talvorn_edge)

# One program's sound against a private PulseAudio server: start to the first PCM at a "/pa" reader,
# stop to the end of its stream, and the rate over a long stream.
add_executable(bench_appaudio ${PROJECT_SOURCE_DIR}/bench/capture/appaudio_bench.cpp)
target_link_libraries(bench_appaudio PRIVATE talvorn_edge PkgConfig::E2E_HTTPLIB)
target_compile_definitions(bench_appaudio PRIVATE TALVORN_TONE="$<TARGET_FILE:tone>")
add_dependencies(bench_appaudio tone)
