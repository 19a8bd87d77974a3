# The MOSS family: a Whisper-style encoder over fixed chunks, an adaptor that merges frames into decoder-width
# audio tokens, and a Qwen3 decoder that writes the transcript with speaker tags and time markers.
set(moss_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${moss_dir}/log_fail.cpp
    ${moss_dir}/hparams.cpp
    ${moss_dir}/bind_tensors.cpp
    ${moss_dir}/model.cpp
    ${moss_dir}/encoder_graph.cpp
    ${moss_dir}/encode.cpp
    ${moss_dir}/decoder_graphs.cpp
    ${moss_dir}/prompt.cpp
    ${moss_dir}/transcript.cpp
    ${moss_dir}/profile.cpp
    ${moss_dir}/run.cpp
    ${moss_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${moss_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/moss/tests)
endif()
