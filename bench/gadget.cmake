# Bulk throughput of the USB gadget: the fake gadgetfs's host pushes bytes
# that the gadget's read thread hands to a parser callback, alone and with a
# bridge client attached, against a plain loop of endpoint reads.
add_library(fakegadgetfs_bench OBJECT
  ${PROJECT_SOURCE_DIR}/tests/tools/fakegadgetfs/fake_gadgetfs.cpp
  ${PROJECT_SOURCE_DIR}/tests/tools/fakegadgetfs/shim.c)
target_include_directories(fakegadgetfs_bench PUBLIC ${PROJECT_SOURCE_DIR}/tests/tools/fakegadgetfs)
orv_add_bench(bench_gadget SOURCES ${CMAKE_CURRENT_LIST_DIR}/gadget_bench.cpp LIBS orvgadget fakegadgetfs_bench ${CMAKE_DL_LIBS})
