# The Qwen3-ASR family: chunked convolution and transformer audio encoder, Qwen3 decoder prompted with
# the audio frames in place of placeholder tokens, greedy single and batched runs.
set(qwen3_asr_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${qwen3_asr_dir}/log_fail.cpp
    ${qwen3_asr_dir}/hparams.cpp
    ${qwen3_asr_dir}/bind_tensors.cpp
    ${qwen3_asr_dir}/model.cpp
    ${qwen3_asr_dir}/encoder_graph.cpp
    ${qwen3_asr_dir}/decoder_graphs.cpp
    ${qwen3_asr_dir}/prompt.cpp
    ${qwen3_asr_dir}/run_common.cpp
    ${qwen3_asr_dir}/run.cpp
    ${qwen3_asr_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${qwen3_asr_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/qwen3_asr/tests)
endif()
