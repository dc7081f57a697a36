# One DJI Wi-Fi client (pocket-wifi-client) fed a 1280x720 30 fps 8 Mbit/s
# stream by a fake camera in the benchmark process: client CPU per second of
# video against a minimal receive-and-copy loop, and the delay from a unit's
# last datagram to its slot in the ring.
orv_add_bench(bench_djiwifi SOURCES ${CMAKE_CURRENT_LIST_DIR}/djiwifi_bench.cpp LIBS orvdji)
target_compile_definitions(bench_djiwifi PRIVATE DJIWIFI_CLIENT="$<TARGET_FILE:pocket-wifi-client>")
add_dependencies(bench_djiwifi pocket-wifi-client)
