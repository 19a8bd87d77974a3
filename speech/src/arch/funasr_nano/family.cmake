# The FunASR-Nano family: SANM encoder over Kaldi filter-bank features, a transformer adaptor and a Qwen3
# decoder that writes the transcript after a chat prompt; greedy single and batched runs.
set(funasr_nano_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${funasr_nano_dir}/hparams.cpp
    ${funasr_nano_dir}/weights.cpp
    ${funasr_nano_dir}/load.cpp
    ${funasr_nano_dir}/prompt.cpp
    ${funasr_nano_dir}/audio_graphs.cpp
    ${funasr_nano_dir}/decoder_graphs.cpp
    ${funasr_nano_dir}/run_common.cpp
    ${funasr_nano_dir}/run.cpp
    ${funasr_nano_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${funasr_nano_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/funasr_nano/tests)
endif()
