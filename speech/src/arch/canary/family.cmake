# The Canary family: FastConformer encoder with a prompted transformer decoder.
set(canary_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${canary_dir}/hparams.cpp
    ${canary_dir}/bind_tensors.cpp
    ${canary_dir}/prompt.cpp
    ${canary_dir}/model.cpp
    ${canary_dir}/encoder_graph.cpp
    ${canary_dir}/decoder_graphs.cpp
    ${canary_dir}/kv_cache.cpp
    ${canary_dir}/encode.cpp
    ${canary_dir}/run.cpp
    ${canary_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${canary_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/canary/tests)
endif()
