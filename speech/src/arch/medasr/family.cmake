# The MedASR family: rotary-position conformer encoder with a CTC head.
set(medasr_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${medasr_dir}/hparams.cpp
    ${medasr_dir}/weights.cpp
    ${medasr_dir}/load.cpp
    ${medasr_dir}/encoder_graph.cpp
    ${medasr_dir}/decode.cpp
    ${medasr_dir}/run.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${medasr_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/medasr/tests)
endif()
