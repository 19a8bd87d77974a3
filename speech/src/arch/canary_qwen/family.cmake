# The Canary-Qwen family: FastConformer encoder whose projected frames fill the audio placeholders of a
# Qwen3 language model's chat prompt; greedy single and batched runs.
set(canary_qwen_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${canary_qwen_dir}/log_fail.cpp
    ${canary_qwen_dir}/hparams.cpp
    ${canary_qwen_dir}/bind_tensors.cpp
    ${canary_qwen_dir}/model.cpp
    ${canary_qwen_dir}/prepare.cpp
    ${canary_qwen_dir}/encoder_graph.cpp
    ${canary_qwen_dir}/decoder_graphs.cpp
    ${canary_qwen_dir}/run_common.cpp
    ${canary_qwen_dir}/run.cpp
    ${canary_qwen_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${canary_qwen_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/canary_qwen/tests)
endif()
