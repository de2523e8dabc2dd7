# cpack -G DEB: one Debian package with everything cmake --install puts in place (the program,
# its man page and bash completion, the library with its headers, CMake package and tarvex.pc).
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so the library goes to Debian's multiarch folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR "tarvex")
set(CPACK_PACKAGE_CONTACT "tarvex maintainers <maintainers@tarvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail-sending component for scripts, with a command line")
set(CPACK_PACKAGE_DESCRIPTION
    "tarvex sends mail through an SMTP server for scripts: the tarvex program (send, test, \
serve, probe, typelib), the JSON-RPC automation server for other languages, and the C++20 \
library libtarvex with its headers, CMake package and pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What the program and the library open at run time (dlopen, when a send first needs TLS or an
# international domain), which dpkg-shlibdeps cannot see: it adds only what they link, the C
# and C++ run-time libraries with the versions this build needs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libidn2-0")
# MIME types of attachments come from /etc/mime.types; without it, from a small table.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS media-types)
find_program(TARVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARVEX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6, libstdc++6, libgcc-s1")
endif()
# Building against the library needs a compiler; it links nothing beyond the C library.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, g++ (>= 4:12)")
# The archives go beside the build, not into the source tree.
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
