# The Granite Speech NAR family: conformer CTC encoder, pooled BPE-CTC hypothesis, windowed Q-Former
# projector and a one-pass bidirectional Granite decoder.
set(granite_nar_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${granite_nar_dir}/hparams.cpp
    ${granite_nar_dir}/load.cpp
    ${granite_nar_dir}/encoder.cpp
    ${granite_nar_dir}/projector.cpp
    ${granite_nar_dir}/decoder.cpp
    ${granite_nar_dir}/hypothesis.cpp
    ${granite_nar_dir}/run.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${granite_nar_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/granite_nar/tests)
endif()
