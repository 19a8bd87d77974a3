# The streaming Moonshine family: sliding-window encoder, adapter and rotary decoder over raw samples.
set(moonshine_streaming_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${moonshine_streaming_dir}/batch_graphs.cpp
    ${moonshine_streaming_dir}/decoder_graph.cpp
    ${moonshine_streaming_dir}/encode.cpp
    ${moonshine_streaming_dir}/encoder_graph.cpp
    ${moonshine_streaming_dir}/hparams.cpp
    ${moonshine_streaming_dir}/kv_cache.cpp
    ${moonshine_streaming_dir}/load.cpp
    ${moonshine_streaming_dir}/run.cpp
    ${moonshine_streaming_dir}/run_batch.cpp
    ${moonshine_streaming_dir}/stream.cpp
    ${moonshine_streaming_dir}/stream_kv.cpp
    ${moonshine_streaming_dir}/weights.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${moonshine_streaming_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/moonshine_streaming/tests)
endif()
