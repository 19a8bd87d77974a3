# A release build keeps -O3 for the code a user waits on: the speech library and ggml, the recorder and
# the audio toolkit, which handle sound sample by sample, the vector layer under them and the benchmarks
# that time them. The rest of the application (managers, commands, settings, the desktop layer, the
# converter, the servers) is glue around system calls, parsers and the database, which builds at -O2 as
# Debian builds its packages: -O3 costs the compiler about a third more time there and buys nothing a
# user can measure.
#   sonvera_optimise_glue(<directory>): every target below it outside tests, fuzz and third_party folders
#   and the folders of SONVERA_FAST_CODE
set(SONVERA_FAST_CODE speech recorder src/audio_toolkit platform/accelerate bench)

function(sonvera_optimise_glue directory)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${directory})
    if(directory MATCHES "/(tests|fuzz|third_party)(/|$)")
        return()
    endif()
    # The top folder's own targets are the tests' shared headers, which keep the tests' options.
    foreach(fast IN LISTS SONVERA_FAST_CODE)
        if(relative STREQUAL fast OR relative MATCHES "^${fast}/")
            return()
        endif()
    endforeach()
    set(targets)
    if(NOT relative STREQUAL "")
        get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    endif()
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
            target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O2>)
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        sonvera_optimise_glue(${subdirectory})
    endforeach()
endfunction()
