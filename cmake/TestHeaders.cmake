# The headers nearly every test file starts with, compiled once into a precompiled header that every
# test executable of sonvera_add_test_executable reuses: GoogleTest's header alone takes the compiler
# about two seconds, in each of some two hundred test sources. The headers' target is built with the
# test executables' own options (the test code's optimisation, warnings, threads), which a reused header must
# share. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON parses the headers in every file again.
#   sonvera_test_headers(): defines the target sonvera_test_headers
function(sonvera_test_headers)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/sonvera_test_headers.cpp)
    file(WRITE ${source} "// The precompiled test headers' own translation unit.\n")
    add_executable(sonvera_test_headers EXCLUDE_FROM_ALL ${source})
    sonvera_test_compile_options(sonvera_test_headers)
    target_compile_options(sonvera_test_headers PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
    target_link_libraries(sonvera_test_headers PRIVATE GTest::gtest_main)
    target_precompile_headers(sonvera_test_headers PRIVATE
        <gtest/gtest.h>
        <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
        <fstream> <functional> <future> <limits> <map> <memory> <mutex> <optional> <random> <set>
        <sstream> <string> <thread> <vector>)
endfunction()
