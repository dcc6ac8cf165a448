# The upload engine's throughput to a local S3 server (s3rver), beside plain libcurl and the curl command-line tool
# sending the same requests, in turns, and the queue's drain at the product's pacing: bench/compare-upload.sh. Needs
# the test fixtures (FakeBackend, S3Harness) of tests/support/backend.
if(TARGET qv_test_backend)
    add_executable(qv_upload_bench ${CMAKE_CURRENT_LIST_DIR}/UploadThroughputBench.cpp)
    target_include_directories(qv_upload_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(qv_upload_bench PRIVATE ${QV_WARNINGS})
    target_link_libraries(qv_upload_bench PRIVATE
        qv_core_upload qv_test_backend benchmark::benchmark CURL::libcurl Threads::Threads)
    # The queue's periodic work (processing pass, counter refresh, clean-up) at 1k, 10k and 100k parts.
    add_executable(qv_queue_scale_bench ${CMAKE_CURRENT_LIST_DIR}/QueueScaleBench.cpp)
    target_include_directories(qv_queue_scale_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(qv_queue_scale_bench PRIVATE ${QV_WARNINGS})
    target_link_libraries(qv_queue_scale_bench PRIVATE
        qv_core_upload qv_test_backend benchmark::benchmark SQLite::SQLite3 Threads::Threads)
endif()
