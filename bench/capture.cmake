# 1080p30 display capture on a private Xvfb beside `ffmpeg -f x11grab`; bench/compare-capture.sh runs it. Needs the
# Xvfb harness of tests/support; the shared bench support brings a network path monitor.
if(TARGET qv_test_support AND TARGET qv_platform_capture)
    add_executable(qv_capture_bench ${CMAKE_CURRENT_LIST_DIR}/CaptureBench.cpp)
    target_include_directories(qv_capture_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(qv_capture_bench PRIVATE ${QV_WARNINGS})
    target_link_libraries(qv_capture_bench PRIVATE
        qv_platform_capture qv_platform_net qv_test_support benchmark::benchmark Threads::Threads)
endif()
