# Run by cmake --install for the debug component (tarvex-dbgsym): the program's debugging
# information, compressed, as /usr/lib/debug/.build-id/<first two hex digits>/<rest>.debug.
# Expects TARVEX_PROGRAM, TARVEX_OBJCOPY, TARVEX_READELF and TARVEX_DEBUG_DIR.
execute_process(COMMAND ${TARVEX_READELF} --notes ${TARVEX_PROGRAM}
    OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${TARVEX_PROGRAM} has no build ID (link it with --build-id)")
endif()
set(folder ${TARVEX_DEBUG_DIR}/.build-id/${CMAKE_MATCH_1})
set(file ${folder}/${CMAKE_MATCH_2}.debug)
file(MAKE_DIRECTORY ${folder})
message(STATUS "Installing: ${file}")
execute_process(COMMAND ${TARVEX_OBJCOPY} --only-keep-debug --compress-debug-sections
    ${TARVEX_PROGRAM} ${file} COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
