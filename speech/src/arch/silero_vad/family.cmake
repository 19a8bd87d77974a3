# The Silero voice-activity detector: GGUF and the older single-file format.
list(APPEND MURMEX_FAMILY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hparams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/weights.cpp
    ${CMAKE_CURRENT_LIST_DIR}/legacy_bin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encoder_graph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder/lstm_decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
)
