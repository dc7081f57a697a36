orv_add_bench(bench_ring SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_bench.cpp LIBS orvruntime)
