# The SenseVoice family: filter-bank features, prefix frames, SANM encoder, CTC head.
set(sensevoice_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${sensevoice_dir}/hparams.cpp
    ${sensevoice_dir}/weights.cpp
    ${sensevoice_dir}/load.cpp
    ${sensevoice_dir}/graph.cpp
    ${sensevoice_dir}/encode.cpp
    ${sensevoice_dir}/decode.cpp
    ${sensevoice_dir}/run.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${sensevoice_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/sensevoice/tests)
endif()
