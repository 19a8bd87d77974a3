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

# The native build would take the AVX-512 kernels where the processor has them. In this ggml they round
# F16 products less closely than the AVX2 kernels (twice the error of an F16 model against its float32
# original, and with AVX512-FP16 the sums themselves run in half precision), so the CPU back end keeps to
# the AVX2 kernels on every x86 machine.
include(CheckCCompilerFlag)
check_c_compiler_flag(-mno-avx512f SONVERA_HAVE_NO_AVX512F)
if(SONVERA_HAVE_NO_AVX512F)
    target_compile_options(ggml-cpu PRIVATE -mno-avx512f)
endif()
