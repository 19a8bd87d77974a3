# A release build keeps -O3 for the code a user waits on: the speech library and ggml, the recorder and
# the audio toolkit, which handle sound sample by sample, the vector layer under them and the benchmarks
# that time them. The rest of the application (managers, commands, settings, the desktop layer, the
# converter, the servers) is glue around system calls, parsers and the database, which builds at -O2 as
# Debian builds its packages: -O3 costs the compiler about a third more time there and buys nothing a
# user can measure.
#   sonvera_optimise_glue(<directory>): every target below it outside tests, fuzz and third_party folders
#   and the folders of SONVERA_FAST_CODE; the top folder's own targets (the tests' shared headers) keep
#   the tests' options
include(Targets)
set(SONVERA_FAST_CODE speech recorder src/audio_toolkit platform/accelerate bench)

function(sonvera_optimise_glue directory)
    sonvera_compiled_targets_below(${directory} targets)
    foreach(target IN LISTS targets)
        get_target_property(folder ${target} SOURCE_DIR)
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
        set(fast FALSE)
        foreach(prefix IN LISTS SONVERA_FAST_CODE)
            if(relative STREQUAL prefix OR relative MATCHES "^${prefix}/")
                set(fast TRUE)
            endif()
        endforeach()
        if(NOT fast AND NOT relative STREQUAL "" AND NOT folder MATCHES "/(tests|fuzz|third_party)(/|$)")
            target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O2>)
        endif()
    endforeach()
endfunction()
