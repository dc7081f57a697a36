# pocket2-usb-client (or, with the argument "osmo", osmo-usb-client) under
# the fake gadgetfs, fed a 1280x720-sized 30 fps 8 Mbit/s stream in its USB
# framing by a fake camera (the fake's host side, over its socket): client
# CPU per second of video against djiusb-baseline (the same bytes through the
# same gadget into the ring's slots), and the delay from a unit's last byte at
# the host to its slot in the ring. Run it in the sandbox:
#   scripts/sandbox --tree build/tree -- build/bench/bench_djiusb [osmo]
orv_add_bench(bench_djiusb SOURCES ${CMAKE_CURRENT_LIST_DIR}/djiusb_bench.cpp LIBS orvruntime)
orv_add_bench(djiusb-baseline SOURCES ${CMAKE_CURRENT_LIST_DIR}/djiusb_baseline.cpp LIBS orvgadget)
target_compile_definitions(bench_djiusb PRIVATE
  DJIUSB_CLIENT="$<TARGET_FILE:pocket2-usb-client>"
  OSMOUSB_CLIENT="$<TARGET_FILE:osmo-usb-client>"
  DJIUSB_BASELINE="$<TARGET_FILE:djiusb-baseline>"
  FAKE_GADGETFS_LIB="$<TARGET_FILE:fakegadgetfs>")
add_dependencies(bench_djiusb pocket2-usb-client osmo-usb-client djiusb-baseline fakegadgetfs)
