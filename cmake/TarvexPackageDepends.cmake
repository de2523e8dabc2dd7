# Read by cpack (CPACK_PROJECT_CONFIG_FILE), once the program is built: what of OpenSSL,
# libidn2 and GNU SASL the packages must name themselves. A library the program links is dpkg-shlibdeps'
# to find, and libtarvex-dev then needs its development package for a consumer's link; one the
# program opens with dlopen instead is invisible to dpkg-shlibdeps, so the program's package
# and libtarvex-dev (whose users' programs open it too) name its run-time package.
find_program(TARVEX_OBJDUMP objdump REQUIRED)
execute_process(COMMAND ${TARVEX_OBJDUMP} -p "$<TARGET_FILE:tarvex>"
    OUTPUT_VARIABLE tarvex_headers RESULT_VARIABLE tarvex_failed)
if(tarvex_failed)
    message(FATAL_ERROR "objdump -p $<TARGET_FILE:tarvex> failed: is the program built?")
endif()
set(tarvex_program_depends "")
set(tarvex_development_depends "")
foreach(library IN LISTS CPACK_TARVEX_LIBRARIES)
    string(REPLACE ":" ";" library ${library})
    list(GET library 0 soname)
    list(GET library 1 runtime)
    list(GET library 2 development)
    string(REPLACE "." "\\." soname_pattern ${soname})
    if(tarvex_headers MATCHES "NEEDED +${soname_pattern}")
        list(APPEND tarvex_development_depends ${development})
    else()
        list(APPEND tarvex_program_depends ${runtime})
        list(APPEND tarvex_development_depends ${runtime})
    endif()
endforeach()
list(JOIN tarvex_program_depends ", " CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS)
list(JOIN tarvex_development_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
