# The Granite Speech family: conformer encoder, windowed Q-Former projector and a Granite decoder-only
# language model prompted with the audio tokens.
set(granite_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${granite_dir}/bind_tensors.cpp
    ${granite_dir}/decoder_graphs.cpp
    ${granite_dir}/encode.cpp
    ${granite_dir}/encoder_graph.cpp
    ${granite_dir}/hparams.cpp
    ${granite_dir}/log_fail.cpp
    ${granite_dir}/model.cpp
    ${granite_dir}/projector_graph.cpp
    ${granite_dir}/prompt.cpp
    ${granite_dir}/run.cpp
    ${granite_dir}/run_batch.cpp
    ${granite_dir}/transcript.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${granite_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/granite/tests)
endif()
