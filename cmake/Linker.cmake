# Links with mold when the compiler can use it: the tree links some two hundred executables against the
# same large static libraries, which the default linker spends much of a build on. Without mold the
# default linker stays.
include(CheckLinkerFlag)
find_program(SONVERA_MOLD mold)
if(SONVERA_MOLD)
    check_linker_flag(CXX -fuse-ld=mold SONVERA_LINKER_MOLD)
    if(SONVERA_LINKER_MOLD)
        add_link_options(-fuse-ld=mold)
    endif()
endif()
