# The pipe-fed WebSocket server that bench/peers.py sets beside ws-video-server
# (not a benchmark of its own: make bench runs only bench_* programs).
add_executable(ws_pipe_peer ${CMAKE_CURRENT_LIST_DIR}/ws_pipe_peer.cpp)
target_compile_definitions(ws_pipe_peer PRIVATE ASIO_STANDALONE _WEBSOCKETPP_CPP11_STL_)
target_link_libraries(ws_pipe_peer PRIVATE Threads::Threads)
