# Compile options shared by every target of the project.
add_library(palvenor_options INTERFACE)
target_compile_options(palvenor_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(PALVENOR_WERROR)
  target_compile_options(palvenor_options INTERFACE -Werror)
endif()
if(PALVENOR_SANITIZE)
  target_compile_options(palvenor_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=undefined)
  # Not position-independent: a sanitized program has millions of relocations, which a position-
  # independent one resolves at every start (about a second; the tests start programs thousands of times).
  target_link_options(palvenor_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
# The code of the test programs, of their stand-in programs and of the benchmarks is compiled without
# the undefined-behaviour checks, which cost a third of its build; the code under test keeps them.
set(PALVENOR_TEST_CODE_OPTIONS "")
if(PALVENOR_SANITIZE)
  set(PALVENOR_TEST_CODE_OPTIONS -fno-sanitize=undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only to compilers that announce the final concepts.
  target_compile_options(palvenor_options INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
target_include_directories(palvenor_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

# Each function and object in a section of its own, so that a program keeps only the code it reaches
# (a test program would otherwise carry its libraries whole: about 100 MB each under the sanitizers).
target_compile_options(palvenor_options INTERFACE -ffunction-sections -fdata-sections)
# Their line tables, which the sanitizers' reports read, are stored compressed.
target_link_options(palvenor_options INTERFACE -Wl,--gc-sections -Wl,--compress-debug-sections=zlib)
# A program names only the shared libraries whose code it keeps: each one more is loaded and relocated
# at every start (a test program keeps about a dozen of the two dozen its libraries list).
target_link_options(palvenor_options INTERFACE -Wl,--as-needed)
# The static initialisers of every file side by side in the program (the compiler puts them in
# .text.startup): run before main, they would otherwise each bring a different stretch of the program
# into memory, several MiB for the few KiB they are.
target_link_options(palvenor_options INTERFACE -Wl,-z,keep-text-section-prefix)

# A faster linker when the machine has one (many test programs are linked).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PALVENOR_HAVE_LLD)
if(PALVENOR_HAVE_LLD)
  target_link_options(palvenor_options INTERFACE -fuse-ld=lld)
endif()

# Headers nearly every file includes, precompiled once per target.
set(PALVENOR_COMMON_HEADERS <expected> <filesystem> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <nlohmann/json.hpp> <fmt/format.h>)
# The parts of Asio the agent host uses everywhere.
set(PALVENOR_ASIO_HEADERS <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp>
    <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>)

# palvenor_component(<target> [OBJECT] DIR <folder>... [EXCLUDE <regex>...] [DEPS ...] [PCH <extra precompiled headers>...])
# One static library per component, made of every .cpp under its folders (sub-folders included) but
# those the EXCLUDE expressions match; with OBJECT, the compiled files only, for targets that take
# them as their sources.
function(palvenor_component name)
  cmake_parse_arguments(ARG "OBJECT" "" "DIR;EXCLUDE;DEPS;PCH" ${ARGN})
  set(sources "")
  foreach(dir ${ARG_DIR})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    set(empty ${PROJECT_BINARY_DIR}/generated/${name}_empty.cpp)
    file(WRITE ${empty} "// this component has no sources yet\n")
    set(sources ${empty})
  endif()
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_link_libraries(${name} PUBLIC palvenor_options ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${PALVENOR_COMMON_HEADERS} ${ARG_PCH})
  if(PALVENOR_UNITY)
    # Neighbouring files (one folder, mostly) form a unit; eight keeps the units' compile times even.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()
