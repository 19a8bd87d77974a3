# The GigaAM family: own log-mel front end, rotary conformer encoder, host transducer or CTC decoding.
set(gigaam_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${gigaam_dir}/hparams.cpp
    ${gigaam_dir}/weights.cpp
    ${gigaam_dir}/load.cpp
    ${gigaam_dir}/frontend.cpp
    ${gigaam_dir}/encoder_graph.cpp
    ${gigaam_dir}/decode.cpp
    ${gigaam_dir}/run.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${gigaam_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/gigaam/tests)
endif()
