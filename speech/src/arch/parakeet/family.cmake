# The Parakeet family: FastConformer encoder with a TDT, RNN-T or CTC head.
list(APPEND MURMEX_FAMILY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hparams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bind_tensors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder_weights.cpp
    ${CMAKE_CURRENT_LIST_DIR}/step_graphs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode_tdt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode_rnnt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decode_ctc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_graph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vad_graph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/results.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encoder_dumps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/projected_positions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/segmenter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/longform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_chunk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/buffered.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_results.cpp
    ${CMAKE_CURRENT_LIST_DIR}/multitalker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speaker_stream.cpp
)
