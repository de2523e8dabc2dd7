# cmake --install: the library, its public headers, the program with its man page, bash
# completion and systemd user units for the queue, a CMake package (find_package(tarvex) gives tarvex::tarvex) and tarvex.pc for
# pkg-config.
include(CMakePackageConfigHelpers)

set(TARVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvex)

install(TARGETS tarvex_lib EXPORT tarvexTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tarvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/tarvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion loads a command's completion from when it is first completed.
install(FILES ${PROJECT_SOURCE_DIR}/host/completion/tarvex.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvex)
# The systemd user units that run the queue every 5 minutes, where systemd --user finds a
# package's units.
# The service names the program where this install puts it, which --prefix may change.
install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/host/systemd/tarvex-queue.service.in\"
        \"${PROJECT_BINARY_DIR}/tarvex-queue.service\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/tarvex-queue.service
    ${PROJECT_SOURCE_DIR}/host/systemd/tarvex-queue.timer DESTINATION lib/systemd/user)

list(TRANSFORM TARVEX_PUBLIC_AUTOMATION_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/automation/
     OUTPUT_VARIABLE automation_headers)
list(TRANSFORM TARVEX_PUBLIC_PLATFORM_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/platform/
     OUTPUT_VARIABLE platform_headers)
install(FILES ${automation_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex)
install(FILES ${platform_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex/platform)
list(TRANSFORM TARVEX_PUBLIC_OUTCOME_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/outcome/
     OUTPUT_VARIABLE outcome_headers)
install(FILES ${outcome_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex/outcome)

install(EXPORT tarvexTargets NAMESPACE tarvex:: DESTINATION ${TARVEX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvexConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tarvexConfig.cmake INSTALL_DESTINATION ${TARVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvexConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvexConfig.cmake
    ${PROJECT_BINARY_DIR}/tarvexConfigVersion.cmake DESTINATION ${TARVEX_CMAKE_DIR})

# The prefix is found from where tarvex.pc lies, so the installed tree can move, and
# cmake --install --prefix elsewhere gives a file that is right there too.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
string(REGEX REPLACE "[^/]+" ".." TARVEX_PC_TO_PREFIX ${pc_dir})
# OpenSSL and libidn2 are opened at run time, so only the loader's library (none where the C
# library has dlopen) is named.
set(TARVEX_PC_LIBS "")
foreach(library IN LISTS TARVEX_DL_LIBS)
    string(APPEND TARVEX_PC_LIBS " -l${library}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarvex.pc.in ${PROJECT_BINARY_DIR}/tarvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
