# Our own targets build with warnings as errors; third-party code keeps its own flags.
function(sonvera_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The options of every test executable's own code, which the precompiled test headers share. Threads
# for all: the desktop libraries' flags bring -pthread to some, and a precompiled header is only used
# where the macros it saw are the same.
function(sonvera_test_compile_options target)
    sonvera_warnings(${target})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -pthread)
endfunction()

# One GoogleTest executable for a target's tests, registered with CTest test by test and labelled so that
# `ctest -L <label>` runs one room's tests.
#   sonvera_add_test_executable(name LABEL room [TIMEOUT seconds] SOURCES ... LIBS ...)
function(sonvera_add_test_executable name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(NOT ARG_LABEL)
        message(FATAL_ERROR "sonvera_add_test_executable(${name}): LABEL is required")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    # The test files build as one or two unity sources, since each is mostly the headers it shares with its
    # neighbours. GCC takes a file included into a unity source for a header and warns of every test whose
    # fixture sits in the file's anonymous namespace, which in a source of its own is right.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    sonvera_test_compile_options(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    if(TARGET sonvera_test_headers)
        target_precompile_headers(${name} REUSE_FROM sonvera_test_headers)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABEL})
endfunction()
