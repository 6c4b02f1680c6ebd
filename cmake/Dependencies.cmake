# Every third-party library of the project, found once and exposed as targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

if(PELMOR_BUILD_SHELL)
    pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
    pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
    pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
    pkg_check_modules(LIBPORTAL REQUIRED IMPORTED_TARGET libportal-gtk3)
    # GModule's entry (behind WebKitGTK's) asks the linker to export every symbol of the
    # executable, for programs whose GtkBuilder files connect signals by name. Ours connect in
    # code, and the export makes the dynamic loader resolve some 15,000 more symbols on every
    # start; crash records name our functions from the executable's own symbol table instead.
    foreach(target PkgConfig::WEBKIT PkgConfig::GTK3)
        get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
        if(options)
            list(REMOVE_ITEM options "-Wl,--export-dynamic" "-rdynamic")
            set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
        endif()
    endforeach()
endif()

# libbacktrace from GCC's support library: reads the executable's symbol table and debug
# information for crash records, with memory of its own (safe in a fatal-signal handler).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libbacktrace.a
        OUTPUT_VARIABLE PELMOR_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(PELMOR_LIBBACKTRACE "${PELMOR_LIBBACKTRACE}" REALPATH)
    get_filename_component(PELMOR_LIBBACKTRACE_INCLUDE "${PELMOR_LIBBACKTRACE}" DIRECTORY)
    set(PELMOR_LIBBACKTRACE_INCLUDE "${PELMOR_LIBBACKTRACE_INCLUDE}/include")
    if(NOT EXISTS "${PELMOR_LIBBACKTRACE}" OR NOT EXISTS "${PELMOR_LIBBACKTRACE_INCLUDE}/backtrace.h")
        message(FATAL_ERROR "libbacktrace not found (Debian: libgcc-12-dev)")
    endif()
    add_library(pelmor_libbacktrace STATIC IMPORTED)
    set_target_properties(pelmor_libbacktrace PROPERTIES IMPORTED_LOCATION "${PELMOR_LIBBACKTRACE}")
    # Only its own header from that folder (GCC's other headers there must not shadow clang's),
    # for the one source that uses it (src/CMakeLists.txt).
    set(PELMOR_LIBBACKTRACE_HEADERS "${CMAKE_BINARY_DIR}/libbacktrace-include")
    file(COPY "${PELMOR_LIBBACKTRACE_INCLUDE}/backtrace.h" "${PELMOR_LIBBACKTRACE_INCLUDE}/backtrace-supported.h"
        DESTINATION "${PELMOR_LIBBACKTRACE_HEADERS}")
endif()

if(PELMOR_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(PELMOR_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
