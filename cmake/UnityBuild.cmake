# Our libraries build as unity sources: the files of one library share most of their headers, which a
# unity source parses once. Batches stay small so that no one source of the speech library's large files
# holds up a build on many cores. Test code has its own batches (sonvera_add_test_executable); ggml keeps
# its own build.
#   sonvera_unity_build_libraries(<directory>): every library defined below it, outside tests and fuzz
#   folders and third_party/
#   -DSONVERA_UNITY_BUILD=OFF builds every file on its own, as when a file is suspected of leaning on a
#   neighbour's includes.
option(SONVERA_UNITY_BUILD "Build our libraries as unity sources" ON)
set(SONVERA_LIBRARY_UNITY_BATCH 8)

include(Targets)

function(sonvera_unity_build_libraries directory)
    if(NOT SONVERA_UNITY_BUILD)
        return()
    endif()
    sonvera_compiled_targets_below(${directory} targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(folder ${target} SOURCE_DIR)
        if(type MATCHES "LIBRARY$" AND NOT folder MATCHES "/(tests|fuzz|third_party)(/|$)")
            set_target_properties(${target} PROPERTIES
                UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SONVERA_LIBRARY_UNITY_BATCH})
            # GCC takes a file included into a unity source for a header and warns of every type that
            # uses one from the file's anonymous namespace, which in a source of its own is right.
            target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
        endif()
    endforeach()
endfunction()
