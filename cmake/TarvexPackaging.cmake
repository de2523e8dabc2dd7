# cpack -G DEB: four Debian packages from what cmake/TarvexInstall.cmake puts in place:
# - tarvex: the program (stripped), its man page and bash completion;
# - libtarvex-dev: the static library, its headers, CMake package and tarvex.pc;
# - tarvex-mta: /usr/sbin/sendmail and /usr/lib/sendmail as links to the program;
# - tarvex-dbgsym: the program's debugging information.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so the library goes to Debian's multiarch folder,
# and with the flags dpkg-buildflags gives (scripts/package_check.sh shows how), which carry
# the debugging information the -dbgsym package is made of and the hardening Debian expects.
foreach(tool IN ITEMS CMAKE_STRIP CMAKE_OBJCOPY CMAKE_READELF)
    if(NOT ${tool})
        message(WARNING "${tool} is not found: cpack -G DEB needs binutils")
    endif()
endforeach()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR "tarvex")
set(CPACK_PACKAGE_CONTACT "tarvex maintainers <maintainers@tarvex.example>")
# No package-wide summary: CPack would put it before each package's own.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The revision the changelog's newest entry carries (cmake/TarvexInstall.cmake).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEX_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# The plain, uncompressed man page of a cmake --install is in none of them.
set(CPACK_COMPONENTS_ALL program development mta debug)
get_cmake_property(tarvex_components COMPONENTS)
foreach(component IN LISTS tarvex_components)
    if(NOT component IN_LIST CPACK_COMPONENTS_ALL AND NOT component STREQUAL manual)
        # scripts/package_check.sh fails on it too: it finds what no package holds.
        message(WARNING "install component ${component} is in no Debian package: give its "
                        "install rules COMPONENT program, development or mta")
    endif()
endforeach()

# Descriptions as Debian writes them: lines under 80 columns, a lone "." for a blank line.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tarvex)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION mail)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "mail-sending component for scripts, with a command line
tarvex sends mail through an SMTP server for scripts: one message from the
command line (tarvex send), with STARTTLS or TLS, logon, attachments and
inline images, and an exit status that says what failed; the JSON-RPC
automation server (tarvex serve) for other languages.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
# MIME types of attachments come from /etc/mime.types; without it, from a small table.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS media-types)

# The program's debugging information, made by cmake/TarvexDebugSymbols.cmake rather than by
# CPack's own dbgsym packages, whose md5sums name the build folder's paths.
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME tarvex-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "debug symbols for tarvex
The debugging information of the tarvex program, found by gdb through the
program's build ID.")
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "tarvex (= ${TARVEX_DEBIAN_VERSION})")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarvex-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "mail-sending component for scripts - development files
tarvex sends mail through an SMTP server. This package holds the C++20
library libtarvex (static), its headers, its CMake package
(find_package(tarvex) gives tarvex::tarvex) and tarvex.pc for pkg-config.")
# Building against the library needs a C++20 compiler.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config, g++ (>= 4:12)")

set(CPACK_DEBIAN_MTA_PACKAGE_NAME tarvex-mta)
set(CPACK_DEBIAN_MTA_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_MTA_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_MTA_DESCRIPTION "mail-sending component for scripts - sendmail links
tarvex sends mail through an SMTP server. This package makes tarvex the
system's sendmail: /usr/sbin/sendmail and /usr/lib/sendmail run tarvex,
so that cron, mail programs and scripts that hand a message to sendmail
send it through the server of tarvex's account file.")
# One sendmail on a system: this one takes the place of another mail transport agent's.
set(CPACK_DEBIAN_MTA_PACKAGE_DEPENDS "tarvex (= ${TARVEX_DEBIAN_VERSION})")
set(CPACK_DEBIAN_MTA_PACKAGE_PROVIDES mail-transport-agent)
set(CPACK_DEBIAN_MTA_PACKAGE_CONFLICTS mail-transport-agent)
set(CPACK_DEBIAN_MTA_PACKAGE_REPLACES mail-transport-agent)

# What the program and the library link is known only once they are built, so it is settled
# at cpack time (cmake/TarvexPackageDepends.cmake): dpkg-shlibdeps gives the program's Depends
# from what it links, and a library it opens at run time with dlopen instead is added by name.
# Each: the library's soname, its run-time package, its development package.
set(CPACK_TARVEX_LIBRARIES "libssl.so.3:libssl3:libssl-dev" "libidn2.so.0:libidn2-0:libidn2-dev"
    "libgsasl.so.18:libgsasl18:libgsasl-dev")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/TarvexPackageDepends.cmake)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/TarvexPackageDepends.cmake
    INPUT ${PROJECT_SOURCE_DIR}/cmake/TarvexPackageDepends.cmake)

# The archives go beside the build, not into the source tree.
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
