# The HTTP transport's contract, against the local servers of serve.py: the Linux program natively,
# the Windows program under Wine. serve.py needs root for its private network and for the test CA in the
# system bundle, which both programs take their trusted roots from; the other network tests need it too.
set(contract_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(transport_contract ${contract_dir}/contract_test.cpp ${contract_dir}/system_${TALVORN_PLATFORM}.cpp)
target_link_libraries(transport_contract PRIVATE talvorn_edge GTest::gtest)
if(WIN32)
  set(contract_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:transport_contract>)
else()
  set(contract_run $<TARGET_FILE:transport_contract>)
endif()
add_test(NAME transport_contract
         COMMAND python3 ${contract_dir}/serve.py --trust-ca ${CMAKE_BINARY_DIR}/contract -- ${contract_run}
                )
set_tests_properties(transport_contract PROPERTIES TIMEOUT 300 LABELS net)

# Loopback request latency, run by hand inside serve.py (see the README).
if(TALVORN_BENCH)
  add_executable(bench_transport ${PROJECT_SOURCE_DIR}/bench/transport/transport_bench.cpp)
  target_link_libraries(bench_transport PRIVATE talvorn_edge)
endif()
