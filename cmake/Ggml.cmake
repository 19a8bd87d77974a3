# ggml is installed into third_party/ggml by scripts/setup (never committed) and built here as a static
# library with the CPU back end only.
set(GGML_DIR ${PROJECT_SOURCE_DIR}/third_party/ggml)
if(NOT EXISTS ${GGML_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "ggml is missing from ${GGML_DIR}: run scripts/setup first")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_STATIC OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
set(GGML_CPU ON CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
# Tiled matrix products for the CPU back end: several times faster on the encoders' long inputs.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
add_subdirectory(${GGML_DIR} ${CMAKE_BINARY_DIR}/third_party/ggml EXCLUDE_FROM_ALL)

# The native build takes the AVX-512 kernels where the processor has them; they multiply and add in F32,
# as the AVX2 ones do. AVX512-FP16 is the exception: with it ggml's F16 vectors would add in half
# precision, so F16 models would drift from their float32 originals. That one extension stays off.
include(CheckCCompilerFlag)
check_c_compiler_flag(-mno-avx512fp16 SONVERA_HAVE_NO_AVX512FP16)
if(SONVERA_HAVE_NO_AVX512FP16)
    target_compile_options(ggml-cpu PRIVATE -mno-avx512fp16)
endif()
