# cmake --install: the library, its public headers, the program with its man page, bash
# completion and the queue's systemd user units, a CMake package (find_package(tarvex) gives tarvex::tarvex) and tarvex.pc for
# pkg-config.
#
# Each rule names the Debian package it belongs to (cmake/TarvexPackaging.cmake): program
# (tarvex), development (libtarvex-dev), mta (tarvex-mta). What only the Debian packages want
# (the compressed man page, the copyright and changelog files, the sendmail links) is
# EXCLUDE_FROM_ALL: a plain cmake --install, to /usr/local say, leaves sendmail alone.
include(CMakePackageConfigHelpers)

set(TARVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvex)
# Debian wants every folder 0755, whatever the umask of the one who builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A rule added elsewhere without a COMPONENT goes with the program.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

install(TARGETS tarvex_lib EXPORT tarvexTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tarvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# The page as written for a plain install; the packages carry it compressed.
install(FILES ${PROJECT_SOURCE_DIR}/docs/tarvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT manual)
# Where bash-completion loads a command's completion from when it is first completed.
install(FILES ${PROJECT_SOURCE_DIR}/host/completion/tarvex.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvex
    COMPONENT program)
# The systemd user units that run the queue every 5 minutes, where systemd --user finds a
# package's units. The service names the program where this install puts it, which --prefix
# may change.
install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/host/systemd/tarvex-queue.service.in\"
        \"${PROJECT_BINARY_DIR}/tarvex-queue.service\" @ONLY)"
    COMPONENT program)
install(FILES ${PROJECT_BINARY_DIR}/tarvex-queue.service
    ${PROJECT_SOURCE_DIR}/host/systemd/tarvex-queue.timer DESTINATION lib/systemd/user
    COMPONENT program)

list(TRANSFORM TARVEX_PUBLIC_AUTOMATION_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/automation/
     OUTPUT_VARIABLE automation_headers)
list(TRANSFORM TARVEX_PUBLIC_PLATFORM_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/platform/
     OUTPUT_VARIABLE platform_headers)
install(FILES ${automation_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex
    COMPONENT development)
install(FILES ${platform_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex/platform
    COMPONENT development)
list(TRANSFORM TARVEX_PUBLIC_OUTCOME_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/outcome/
     OUTPUT_VARIABLE outcome_headers)
install(FILES ${outcome_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex/outcome
    COMPONENT development)

install(EXPORT tarvexTargets NAMESPACE tarvex:: DESTINATION ${TARVEX_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvexConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tarvexConfig.cmake INSTALL_DESTINATION ${TARVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvexConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvexConfig.cmake
    ${PROJECT_BINARY_DIR}/tarvexConfigVersion.cmake DESTINATION ${TARVEX_CMAKE_DIR}
    COMPONENT development)

# The prefix is found from where tarvex.pc lies, so the installed tree can move, and
# cmake --install --prefix elsewhere gives a file that is right there too.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
string(REGEX REPLACE "[^/]+" ".." TARVEX_PC_TO_PREFIX ${pc_dir})
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarvex.pc.in ${PROJECT_BINARY_DIR}/tarvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)

# ---- what only the Debian packages carry ----

set(debian_source ${PROJECT_SOURCE_DIR}/packaging/debian)
set(debian_build ${PROJECT_BINARY_DIR}/debian)
set(TARVEX_DEBIAN_REVISION 1)
set(TARVEX_DEBIAN_VERSION ${PROJECT_VERSION}-${TARVEX_DEBIAN_REVISION})
# The changelog's entry carries the version being built, as dpkg expects of the newest entry.
configure_file(${debian_source}/changelog.in ${debian_build}/changelog @ONLY)

# gzip -9n: the best compression, and no name or time stored, so two builds give the same
# bytes.
find_program(TARVEX_GZIP gzip REQUIRED)
function(tarvex_gzip source target)
    add_custom_command(OUTPUT ${target}
        COMMAND ${TARVEX_GZIP} -9nc ${source} > ${target}
        DEPENDS ${source} VERBATIM)
endfunction()
tarvex_gzip(${PROJECT_SOURCE_DIR}/docs/tarvex.1 ${debian_build}/tarvex.1.gz)
tarvex_gzip(${debian_build}/changelog ${debian_build}/changelog.Debian.gz)
add_custom_target(tarvex_debian_files ALL
    DEPENDS ${debian_build}/tarvex.1.gz ${debian_build}/changelog.Debian.gz)

install(FILES ${debian_build}/tarvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT program EXCLUDE_FROM_ALL)

# Stripped as dh_strip strips: the program's debugging information goes to tarvex-dbgsym under
# its build ID, where gdb and debuginfod look; the static library keeps its symbols (a
# consumer links by them) and loses only its debugging sections.
install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
        --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tarvex>\"
        COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT program EXCLUDE_FROM_ALL)
install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
        --remove-section=.note --enable-deterministic-archives
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:tarvex_lib>\"
        COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT development EXCLUDE_FROM_ALL)
install(CODE "
    set(TARVEX_PROGRAM \"$<TARGET_FILE:tarvex>\")
    set(TARVEX_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(TARVEX_READELF \"${CMAKE_READELF}\")
    set(TARVEX_DEBUG_DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/TarvexDebugSymbols.cmake\")"
    COMPONENT debug EXCLUDE_FROM_ALL)

foreach(package_component IN ITEMS
        tarvex:program libtarvex-dev:development tarvex-mta:mta tarvex-dbgsym:debug)
    string(REPLACE ":" ";" pair ${package_component})
    list(GET pair 0 package)
    list(GET pair 1 component)
    install(FILES ${debian_source}/copyright ${debian_build}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES ${debian_source}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# tarvex-mta: sendmail where programs look for it, the program's page under its name. Debian
# wants a link within /usr relative.
function(tarvex_link target name)
    get_filename_component(folder ${name} DIRECTORY)
    set(link ${debian_build}/links/${name})
    file(MAKE_DIRECTORY ${debian_build}/links/${folder})
    file(CREATE_LINK ${target} ${link} SYMBOLIC)
    install(FILES ${link} DESTINATION ${folder} COMPONENT mta EXCLUDE_FROM_ALL)
endfunction()
tarvex_link(../bin/tarvex ${CMAKE_INSTALL_SBINDIR}/sendmail)
tarvex_link(../bin/tarvex lib/sendmail)
tarvex_link(../man1/tarvex.1.gz ${CMAKE_INSTALL_MANDIR}/man8/sendmail.8.gz)
