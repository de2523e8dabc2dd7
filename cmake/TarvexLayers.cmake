# One target per layer. A layer compiles against an include root of its own, made of links to
# its folder and to the folders of the layers it names, and nothing else: an include of a
# higher layer (content/ including "engine/...") finds no file and fails the build.

# The compile options of everything this project builds itself: warnings, -Werror and the
# sanitizers. Never exported: a user's build chooses its own.
add_library(tarvex_build_options INTERFACE)
target_compile_options(tarvex_build_options INTERFACE -Wall -Wextra)
# g++ 12 reports -Wrestrict inside std::string at -O2 where nothing overlaps (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(tarvex_build_options INTERFACE -Wno-restrict)
endif()
if(TARVEX_WERROR)
    target_compile_options(tarvex_build_options INTERFACE -Werror)
endif()
if(TARVEX_SANITIZE)
    target_compile_options(tarvex_build_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(tarvex_build_options INTERFACE -fsanitize=address,undefined)
endif()

# Makes ${root}/<layer> a link to the layer's folder, for each layer given.
function(tarvex_include_root root)
    file(MAKE_DIRECTORY ${root})
    foreach(layer IN LISTS ARGN)
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
    endforeach()
endfunction()

# tarvex_add_layer(<layer> [OBJECT|STATIC] [USES <lower layer>...])
# Builds the folder's sources as the target tarvex_<layer>; its code may include its own
# headers and those of the layers in USES, spelled "<layer>/<file>.h".
function(tarvex_add_layer layer)
    cmake_parse_arguments(PARSE_ARGV 1 arg "STATIC" "" "USES")
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
    if(arg_STATIC)
        add_library(tarvex_${layer} STATIC ${sources})
    else()
        add_library(tarvex_${layer} OBJECT ${sources})
    endif()
    set(root ${PROJECT_BINARY_DIR}/layers/${layer})
    tarvex_include_root(${root} ${layer} ${arg_USES})
    target_include_directories(tarvex_${layer} PRIVATE ${root})
    target_link_libraries(tarvex_${layer} PRIVATE tarvex_build_options)
    # A layer links only the layers it uses, all of them made before it: the graph of targets
    # is the layering. An object library linked to another takes no objects from it; the
    # objects come together once, in tarvex_lib.
    foreach(lower IN LISTS arg_USES)
        if(NOT TARGET tarvex_${lower})
            message(FATAL_ERROR "layer ${layer} uses ${lower}, which is not below it")
        endif()
        if(arg_STATIC)
            # A static layer stands above the library and takes the lower layers from it.
            continue()
        endif()
        target_link_libraries(tarvex_${layer} PRIVATE tarvex_${lower})
    endforeach()
    set_property(TARGET tarvex_${layer} PROPERTY TARVEX_LAYER_ROOT ${root})
endfunction()

# The public headers, as a user includes them: <tarvex/mailer.h> and its neighbours, and the
# platform interfaces under <tarvex/platform/>. In the build tree they are links to the
# sources, so a subproject sees edits at once; the install copies the same layout.
set(TARVEX_PUBLIC_AUTOMATION_HEADERS mailer.h runtime.h dispatch.h typelib.h variant.h error.h)
set(TARVEX_PUBLIC_PLATFORM_HEADERS platform.h clock.h expected.h files.h guids.h hmac.h idna.h
    local_identity.h message_loop.h mime_types.h sasl.h secrets.h sockets.h system_info.h tls.h)
set(TARVEX_PUBLIC_OUTCOME_HEADERS outcome.h)

function(tarvex_public_headers target)
    set(public ${PROJECT_BINARY_DIR}/include/tarvex)
    file(MAKE_DIRECTORY ${public}/platform)
    foreach(header IN LISTS TARVEX_PUBLIC_AUTOMATION_HEADERS)
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/automation/${header} ${public}/${header} SYMBOLIC)
    endforeach()
    foreach(header IN LISTS TARVEX_PUBLIC_PLATFORM_HEADERS)
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/${header} ${public}/platform/${header}
             SYMBOLIC)
    endforeach()
    file(MAKE_DIRECTORY ${public}/outcome)
    foreach(header IN LISTS TARVEX_PUBLIC_OUTCOME_HEADERS)
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/outcome/${header} ${public}/outcome/${header}
             SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
