# Every third-party library vorn uses, found once and exposed as imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

find_package(libssh 0.12 CONFIG QUIET)
if(NOT TARGET ssh)
  find_library(LIBSSH_LIBRARY NAMES ssh PATHS /opt/vorn-deps/libssh-0.12.2/lib NO_DEFAULT_PATH REQUIRED)
  add_library(ssh SHARED IMPORTED)
  set_target_properties(ssh PROPERTIES
    IMPORTED_LOCATION ${LIBSSH_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES /opt/vorn-deps/libssh-0.12.2/include)
endif()
find_library(LIBSSH_STATIC_LIBRARY NAMES libssh.a PATHS /opt/vorn-deps/libssh-0.12.2/lib NO_DEFAULT_PATH)
# libssh lives outside the system library path.
set(CMAKE_BUILD_RPATH /opt/vorn-deps/libssh-0.12.2/lib)
set(CMAKE_INSTALL_RPATH /opt/vorn-deps/libssh-0.12.2/lib)

# Standalone Asio, header-only.
add_library(vorn_asio INTERFACE)
target_compile_definitions(vorn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio 1.22 enables co_await under clang only with <experimental/coroutine>, which
# libstdc++ 12 lacks; its <coroutine> works (measured with clang 14 and 16).
target_compile_definitions(vorn_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(vorn_asio INTERFACE Threads::Threads)
# g++ 12 calls Asio's awaitable frames a mismatched new/delete: a frame's operator new
# (aligned_alloc inside) and its operator delete (free inside) are one pair, but when g++
# inlines the new and not the delete it warns at the end of each coroutine that does so.
# The warning stands in our file, where no pragma around Asio's headers reaches it (tried),
# so it is switched off for the code that compiles Asio, and only where g++ inlines:
# unoptimised (Debug) builds, the -Werror ones among them, keep it for our own code.
target_compile_options(vorn_asio INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>)

# toml++ header-only: Debian's shared libtomlplusplus is built with exceptions,
# so its symbols do not match a TOML_EXCEPTIONS=0 build (measured: undefined
# toml::v3::noex::parse at link time). Its headers are the patched ones scripts/setup
# puts in a prefix of their own (scripts/patches/tomlplusplus-*.patch): the system's
# have undefined behaviour on some non-ASCII characters. Every reader of TOML links
# vorn_toml, and src/store/toml_read.hpp refuses to compile against unmended headers.
set(VORN_TOML_PREFIX /opt/vorn-deps/tomlplusplus)
find_path(VORN_TOML_INCLUDE toml++/toml.h PATHS ${VORN_TOML_PREFIX}/include NO_DEFAULT_PATH)
if(NOT VORN_TOML_INCLUDE)
  message(FATAL_ERROR "vorn: no toml++ in ${VORN_TOML_PREFIX}; run scripts/setup (as root)")
endif()
add_library(vorn_toml INTERFACE)
target_include_directories(vorn_toml SYSTEM INTERFACE ${VORN_TOML_INCLUDE})
target_compile_definitions(vorn_toml INTERFACE
  TOML_HEADER_ONLY=1 TOML_ENABLE_UNRELEASED_FEATURES=1 TOML_EXCEPTIONS=0)

# Glob a library's sources from its folder (recursively, platform code of other systems excluded).
function(vorn_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/win32/")
  if(NOT srcs)
    # A layer with no code yet still links; its first .cpp replaces this.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Shared or static. Starting `vorn` is on the path of every command: with fourteen
# shared libraries the dynamic loader's symbol binding and the relocated pages cost
# more than the rest of a `vorn --version` run. The vorn program of a build without
# instrumentation therefore links the static archives Debian ships (and libssh's own,
# built by scripts/setup), with libstdc++ and libgcc static too; test programs,
# benchmarks and instrumented builds (the sanitizers' runtime wants shared
# libraries) link the shared ones. The choice is the head target's VORN_STATIC_DEPS
# property, read by the wrapper targets below where the program is linked.
if(VORN_SANITIZE OR VORN_TSAN OR VORN_FUZZ)
  set(static_default OFF)
else()
  set(static_default ON)
endif()
option(VORN_STATIC_DEPS "Link the vorn program against static archives of its libraries" ${static_default})
set(vorn_static_head "$<BOOL:$<TARGET_PROPERTY:VORN_STATIC_DEPS>>")

# vorn_dep(<name> SHARED <targets...> STATIC <archives...>): links <archives> into a
# head with VORN_STATIC_DEPS set when every one of them exists, <targets> otherwise.
function(vorn_dep name)
  cmake_parse_arguments(ARG "" "" "SHARED;STATIC" ${ARGN})
  set(archives)
  foreach(lib ${ARG_STATIC})
    if(IS_ABSOLUTE ${lib})
      set(path ${lib})
    else()
      find_library(path_${lib} NAMES ${lib})
      set(path ${path_${lib}})
    endif()
    if(NOT path OR NOT EXISTS ${path})
      message(STATUS "vorn: no ${lib}; the vorn program links ${ARG_SHARED} shared")
      set(archives)
      break()
    endif()
    list(APPEND archives ${path})
  endforeach()
  add_library(${name} INTERFACE)
  if(NOT archives)
    target_link_libraries(${name} INTERFACE ${ARG_SHARED})
    return()
  endif()
  foreach(t ${ARG_SHARED})
    target_link_libraries(${name} INTERFACE "$<$<NOT:${vorn_static_head}>:${t}>")
  endforeach()
  foreach(a ${archives})
    target_link_libraries(${name} INTERFACE "$<${vorn_static_head}:${a}>")
  endforeach()
endfunction()

# libssh and OpenSSL go static together or not at all: one process must not hold two
# copies of libcrypto, one of them libssh's.
if(LIBSSH_STATIC_LIBRARY)
  set(ssh_static ${LIBSSH_STATIC_LIBRARY} libcrypto.a libz.a)
  set(crypto_static libcrypto.a)
else()
  set(ssh_static)
  set(crypto_static)
endif()
vorn_dep(vorn_libssh SHARED ssh STATIC ${ssh_static})
target_link_libraries(vorn_libssh INTERFACE "$<${vorn_static_head}:Threads::Threads>")
vorn_dep(vorn_dep_crypto SHARED OpenSSL::Crypto STATIC ${crypto_static})
target_link_libraries(vorn_dep_crypto INTERFACE "$<${vorn_static_head}:${CMAKE_DL_LIBS}>")
vorn_dep(vorn_dep_pcre2 SHARED PkgConfig::PCRE2 STATIC libpcre2-8.a)
vorn_dep(vorn_dep_sodium SHARED PkgConfig::SODIUM STATIC libsodium.a)
vorn_dep(vorn_dep_vterm SHARED PkgConfig::VTERM STATIC libvterm.a)
vorn_dep(vorn_dep_icu SHARED ICU::i18n ICU::uc ICU::data STATIC libicui18n.a libicuuc.a libicudata.a)
target_link_libraries(vorn_dep_icu INTERFACE "$<${vorn_static_head}:${CMAKE_DL_LIBS}>")
# libargon2.a and libsodium.a both define the reference Argon2 code's internal names
# (measured: multiple definition of `initial_hash', `blake2b_long'...): Argon2 stays a
# shared library, a small one with libc alone behind it.
add_library(vorn_dep_argon2 INTERFACE)
target_link_libraries(vorn_dep_argon2 INTERFACE PkgConfig::ARGON2)
# fmt: Debian ships it shared only, and libfmt.so brings libstdc++.so with it. The
# static program compiles fmt's implementation from its headers (src/fmt/).
add_library(vorn_dep_fmt INTERFACE)
target_link_libraries(vorn_dep_fmt INTERFACE "$<IF:${vorn_static_head},vorn_fmt,fmt::fmt>")

# Link options of a program linked static: the C++ runtime inside, relative
# relocations packed (fewer pages written by the loader at start).
function(vorn_static_program target)
  set_target_properties(${target} PROPERTIES VORN_STATIC_DEPS ${VORN_STATIC_DEPS})
  if(VORN_STATIC_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        LINKER:-z,pack-relative-relocs LINKER:-O1 LINKER:--as-needed)
    if(LIBSSH_STATIC_LIBRARY)
      # Nothing left to find in libssh's folder: without the run path the loader
      # does not search it (and its hwcaps subfolders) for libc and the rest.
      set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
    endif()
  endif()
endfunction()
