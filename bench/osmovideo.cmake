# osmo-wifi-video fed a 1280x720-sized 30 fps 8 Mbit/s stream over UDT by a
# fake camera in the benchmark process: CPU per second of video against a
# minimal UDT receive-and-copy loop, and the delay from a unit's last piece
# sent to its bytes stored in the ring.
orv_add_bench(bench_osmovideo SOURCES ${CMAKE_CURRENT_LIST_DIR}/osmovideo_bench.cpp LIBS orvruntime /usr/lib/libudt.a)
target_compile_definitions(bench_osmovideo PRIVATE OSMO_VIDEO="$<TARGET_FILE:osmo-wifi-video>")
add_dependencies(bench_osmovideo osmo-wifi-video)
