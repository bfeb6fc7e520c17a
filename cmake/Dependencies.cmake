# Every dependency is a Debian package (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libarchive unpacks the downloaded tool runtimes (tar.xz and zip).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop shell: GTK 3 and the Ayatana AppIndicator tray (tray/gtk); GDBus for the tests' desktop stand-ins.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)
# The tray window's web view.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# Standalone Asio is header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio_standalone INTERFACE)
target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio knows clang's standard coroutines only by a macro that newer clang no longer defines.
  target_compile_definitions(asio_standalone INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

# cpp-httplib (tests and the workspace simulator only).
# Debian builds it as a shared library: link it, with the compile definitions its layout depends on.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib_header INTERFACE)
target_link_libraries(httplib_header INTERFACE PkgConfig::HTTPLIB Threads::Threads)

# simdjson parses the agent adapters' output lines (the fast path of the ACP reader).
find_package(simdjson CONFIG REQUIRED)
