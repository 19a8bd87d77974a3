# The Granite Speech 5 CTC family: conformer encoder with subsampling blocks and self-conditioned CTC.
set(granite5_ctc_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${granite5_ctc_dir}/hparams.cpp
    ${granite5_ctc_dir}/load.cpp
    ${granite5_ctc_dir}/features.cpp
    ${granite5_ctc_dir}/encoder_graph.cpp
    ${granite5_ctc_dir}/decode.cpp
    ${granite5_ctc_dir}/run.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${granite5_ctc_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/granite5_ctc/tests)
endif()
