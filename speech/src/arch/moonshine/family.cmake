# The Moonshine family: raw-waveform encoder-decoder recogniser.
set(moonshine_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${moonshine_dir}/budget.cpp
    ${moonshine_dir}/decoder_graphs.cpp
    ${moonshine_dir}/encode.cpp
    ${moonshine_dir}/encoder_graph.cpp
    ${moonshine_dir}/graph_parts.cpp
    ${moonshine_dir}/hparams.cpp
    ${moonshine_dir}/kv_cache.cpp
    ${moonshine_dir}/load.cpp
    ${moonshine_dir}/result.cpp
    ${moonshine_dir}/run.cpp
    ${moonshine_dir}/run_batch.cpp
    ${moonshine_dir}/prepared_weights.cpp
    ${moonshine_dir}/weights.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${moonshine_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/moonshine/tests)
endif()
