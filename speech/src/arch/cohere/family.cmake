# The Cohere family: conformer encoder and transformer decoder, greedy from a fixed prompt.
set(cohere_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${cohere_dir}/bind_tensors.cpp
    ${cohere_dir}/geometry.cpp
    ${cohere_dir}/hparams.cpp
    ${cohere_dir}/model.cpp
    ${cohere_dir}/encoder_graph.cpp
    ${cohere_dir}/decoder_graphs.cpp
    ${cohere_dir}/kv_cache.cpp
    ${cohere_dir}/encode.cpp
    ${cohere_dir}/run.cpp
    ${cohere_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${cohere_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/cohere/tests)
endif()
