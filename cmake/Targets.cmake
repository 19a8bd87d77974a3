# The targets that compile code, defined in a folder or any folder below it: the build's per-folder
# rules (unity sources, optimisation levels) walk them.
#   sonvera_compiled_targets_below(<directory> <out-var>): library and executable targets, each with its
#   folder in the target's SOURCE_DIR property
function(sonvera_compiled_targets_below directory out)
    set(found)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        sonvera_compiled_targets_below(${subdirectory} below)
        list(APPEND found ${below})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()
