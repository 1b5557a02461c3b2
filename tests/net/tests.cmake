# Network tests with real components on loopback: HTTPS servers, a throwaway CA, proxies, a faked clock.
pkg_check_modules(NET_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
set(net_dir ${PROJECT_SOURCE_DIR}/tests/net)
add_executable(net_probe ${net_dir}/probe.cpp)
target_link_libraries(net_probe PRIVATE talvorn_edge)

# The shared harness and main: each test program runs in its own network namespace, which needs root.
add_library(net_harness STATIC ${net_dir}/main.cpp ${net_dir}/harness.cpp)
target_link_libraries(net_harness PUBLIC talvorn_edge test_world PkgConfig::NET_HTTPLIB GTest::gtest)

# The transport built over Debian's libcurl whose TLS is GnuTLS: it must refuse every request.
find_library(CURL_GNUTLS NAMES libcurl-gnutls.so.4 REQUIRED)
add_executable(net_tls_probe ${net_dir}/tlsprobe.cpp ${PROJECT_SOURCE_DIR}/src/net/transport_curl.cpp
                             ${PROJECT_SOURCE_DIR}/src/net/certverify_linux.cpp)
target_link_libraries(net_tls_probe PRIVATE talvorn_core PkgConfig::OPENSSL ${CURL_GNUTLS})

add_executable(net_tests ${net_dir}/net_test.cpp)
target_compile_definitions(net_tests PRIVATE NET_PROBE="$<TARGET_FILE:net_probe>"
                                             NET_TLS_PROBE="$<TARGET_FILE:net_tls_probe>")
target_link_libraries(net_tests PRIVATE net_harness)
add_dependencies(net_tests net_probe net_tls_probe)
gtest_discover_tests(net_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 90 LABELS net)

# The Linux browser engine's settings, on a private Xvfb display.
add_executable(net_engine_tests ${net_dir}/engine_test.cpp)
target_link_libraries(net_engine_tests PRIVATE net_harness)
gtest_discover_tests(net_engine_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 90 LABELS net)
