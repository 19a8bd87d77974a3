# Every test translation unit starts by parsing GoogleTest, GoogleMock and much of the standard library,
# which costs more than many of the tests' own code. One precompiled header holds them, built once and
# shared by every test executable (sonvera_add_test_executable). A target whose own flags differ from it
# (a sanitizer, debug information) goes on without it; a header the compiler still finds unusable is
# reported as a warning, not an error, since it only costs time.
set(_sonvera_test_pch_source ${CMAKE_BINARY_DIR}/sonvera_test_pch.cpp)
file(CONFIGURE OUTPUT ${_sonvera_test_pch_source} CONTENT "// Compiles the shared test header.\n")
add_library(sonvera_test_pch OBJECT ${_sonvera_test_pch_source})
# The test executables compile as position-independent executables; the header must match them.
set_target_properties(sonvera_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
# Threads are on in both (many test targets have them on already).
target_compile_options(sonvera_test_pch PRIVATE -fPIE -pthread -Wall -Wextra -Werror)
target_link_libraries(sonvera_test_pch PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(sonvera_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
    <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional> <future> <iostream> <iterator>
    <limits> <map> <memory> <mutex> <numeric> <optional> <random> <set> <span> <sstream> <stdexcept>
    <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>)

# sonvera_use_test_pch(target): the shared header for the target, decided once the directory that made
# it has set all its flags.
function(sonvera_use_test_pch target)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _sonvera_attach_test_pch [[${target}]])")
endfunction()

function(_sonvera_attach_test_pch target)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options MATCHES "-fsanitize|(^|;)-g")
        return()
    endif()
    target_compile_options(${target} PRIVATE -pthread -Wno-error=invalid-pch)
    target_precompile_headers(${target} REUSE_FROM sonvera_test_pch)
endfunction()
