# The Voxtral realtime family: a causal encoder and a time-conditioned decoder that emits one token per
# audio token, offline (with speculative decoding), streaming and batched.
set(voxtral_realtime_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MURMEX_FAMILY_SOURCES
    ${voxtral_realtime_dir}/log_fail.cpp
    ${voxtral_realtime_dir}/hparams.cpp
    ${voxtral_realtime_dir}/load.cpp
    ${voxtral_realtime_dir}/time_scale.cpp
    ${voxtral_realtime_dir}/encoder_graphs.cpp
    ${voxtral_realtime_dir}/decoder_graphs.cpp
    ${voxtral_realtime_dir}/common.cpp
    ${voxtral_realtime_dir}/run.cpp
    ${voxtral_realtime_dir}/stream.cpp
    ${voxtral_realtime_dir}/stream_ops.cpp
    ${voxtral_realtime_dir}/run_batch.cpp
)

if(NOT MURMEX_WITHOUT_TESTS)
    add_subdirectory(${voxtral_realtime_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/arch/voxtral_realtime/tests)
endif()
