# The tests' own code builds without optimisation in the optimised build types. What they test, the
# libraries, keeps the build type's optimisation; the test sources are assertions and glue, which GCC
# compiles in about four fifths of its -O1 time, and whose tests spend their time in the libraries.
#   sonvera_optimise_tests_lightly(<directory>): every target defined under a tests folder below it
function(sonvera_optimise_tests_lightly directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    if(directory MATCHES "/tests(/|$)")
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
                target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
            endif()
        endforeach()
    endif()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        sonvera_optimise_tests_lightly(${subdirectory})
    endforeach()
endfunction()
