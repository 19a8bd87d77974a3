# The Voxtral family: a Whisper-style encoder over fixed windows, a projector into a Llama decoder that
# writes the transcript greedily from an instruction prompt.
set(voxtral_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${voxtral_dir}/log_fail.cpp
    ${voxtral_dir}/hparams.cpp
    ${voxtral_dir}/bind_weights.cpp
    ${voxtral_dir}/model.cpp
    ${voxtral_dir}/encoder_graph.cpp
    ${voxtral_dir}/encode.cpp
    ${voxtral_dir}/prompt.cpp
    ${voxtral_dir}/decoder_graphs.cpp
    ${voxtral_dir}/run.cpp
    ${voxtral_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${voxtral_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/voxtral/tests)
endif()
