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
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

find_package(libssh 0.12 CONFIG QUIET)
if(NOT TARGET ssh)
  find_library(LIBSSH_LIBRARY NAMES ssh PATHS /opt/vorn-deps/libssh-0.12.2/lib NO_DEFAULT_PATH REQUIRED)
  add_library(ssh SHARED IMPORTED)
  set_target_properties(ssh PROPERTIES
    IMPORTED_LOCATION ${LIBSSH_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES /opt/vorn-deps/libssh-0.12.2/include)
endif()
add_library(vorn_libssh INTERFACE)
target_link_libraries(vorn_libssh INTERFACE ssh)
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

# toml++ header-only: Debian's shared libtomlplusplus is built with exceptions,
# so its symbols do not match a TOML_EXCEPTIONS=0 build (measured: undefined
# toml::v3::noex::parse at link time). Its pkg-config flags are not used.
add_library(vorn_toml INTERFACE)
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
