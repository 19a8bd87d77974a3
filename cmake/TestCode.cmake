# The tests' own code builds without optimisation in the optimised build types. What they test, the
# libraries, keeps the build type's optimisation; the test sources are assertions and glue, which GCC
# compiles in about four fifths of its -O1 time, and whose tests spend their time in the libraries.
#   sonvera_optimise_tests_lightly(<directory>): every target defined under a tests folder below it
include(Targets)

function(sonvera_optimise_tests_lightly directory)
    sonvera_compiled_targets_below(${directory} targets)
    foreach(target IN LISTS targets)
        get_target_property(folder ${target} SOURCE_DIR)
        if(folder MATCHES "/tests(/|$)")
            target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
        endif()
    endforeach()
endfunction()
