# The Whisper family: log-mel encoder-decoder recogniser, from GGUF or the older single-file format.
set(whisper_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${whisper_dir}/attention.cpp
    ${whisper_dir}/decode.cpp
    ${whisper_dir}/decoder_graphs.cpp
    ${whisper_dir}/encoder_graph.cpp
    ${whisper_dir}/glossary.cpp
    ${whisper_dir}/hparams.cpp
    ${whisper_dir}/joined_qkv.cpp
    ${whisper_dir}/kv_cache.cpp
    ${whisper_dir}/legacy_model.cpp
    ${whisper_dir}/legacy_read.cpp
    ${whisper_dir}/load.cpp
    ${whisper_dir}/output_head.cpp
    ${whisper_dir}/perf.cpp
    ${whisper_dir}/run.cpp
    ${whisper_dir}/run_batch.cpp
    ${whisper_dir}/run_options.cpp
    ${whisper_dir}/segments.cpp
    ${whisper_dir}/token_rules.cpp
    ${whisper_dir}/weights.cpp
)

# The compression ratio deflates with zlib; the library targets are made after the families are read.
find_package(ZLIB REQUIRED)
cmake_language(DEFER CALL target_link_libraries murmex_objects PUBLIC ZLIB::ZLIB)
cmake_language(DEFER CALL target_link_libraries murmex_shared PRIVATE ZLIB::ZLIB)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${whisper_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/whisper/tests)
endif()
