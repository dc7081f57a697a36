# control-daemon relaying an 8 Mbit/s, 30 fps stream from the ring to 1 and
# to 4 apps plus 2 UDP restream receivers: CPU of the relay thread per second
# of video against a minimal loop that reads the same slots and makes the same
# sendto calls, and the delay from a unit's store to the apps.
orv_add_bench(bench_relay SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp LIBS orvruntime)
target_compile_definitions(bench_relay PRIVATE RELAY_DAEMON="$<TARGET_FILE:control-daemon>")
add_dependencies(bench_relay control-daemon)
