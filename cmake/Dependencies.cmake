# Third-party libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
# The program takes libcurl's headers alone and opens the library on first use (platform/net/Libcurl.h), as it
# does FFmpeg below; tests and benchmarks that call it themselves link CURL::libcurl.
add_library(curl_headers INTERFACE)
target_include_directories(curl_headers INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(SQLite3 REQUIRED)

pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The session token's read over the session bus decrypts with the libgcrypt libsystemd already loads.
pkg_check_modules(LIBGCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
# Web pages start the desktop's registered handler from its desktop entry.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# GLib comes with the toolkit; libsecret and GIO bring a dozen more libraries, so the program takes their
# headers alone and opens them on first use (the secret store, the web page opener).
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_library(libsecret_headers INTERFACE)
target_include_directories(libsecret_headers INTERFACE
    $<TARGET_PROPERTY:PkgConfig::LIBSECRET,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(libsecret_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(gio_headers INTERFACE)
target_include_directories(gio_headers INTERFACE $<TARGET_PROPERTY:PkgConfig::GIO,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(gio_headers INTERFACE PkgConfig::GLIB ${CMAKE_DL_LIBS})
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# XML from the network (the storage service's error replies).
find_package(EXPAT REQUIRED)
# Update archives: extraction with path and link checks.
find_package(LibArchive REQUIRED)
# Its headers alone for the program, which opens it when an update is first unpacked
# (platform/desktop/Libarchive.h).
add_library(libarchive_headers INTERFACE)
target_include_directories(libarchive_headers INTERFACE
    $<TARGET_PROPERTY:LibArchive::LibArchive,INTERFACE_INCLUDE_DIRECTORIES>)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswresample libswscale)
# The program's own libraries take FFmpeg's headers alone and load its libraries when a take, a preview or a
# sound first needs them (platform/media/Libav.h): the five bring a hundred more, and the first window needs
# none. Tests and benchmarks that call FFmpeg themselves link PkgConfig::LIBAV.
add_library(libav_headers INTERFACE)
target_include_directories(libav_headers INTERFACE
    $<TARGET_PROPERTY:PkgConfig::LIBAV,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(libav_headers INTERFACE $<TARGET_PROPERTY:PkgConfig::LIBAV,INTERFACE_COMPILE_OPTIONS>)
target_link_libraries(libav_headers INTERFACE ${CMAKE_DL_LIBS})
# Microphones and system sound.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
# Short interface sounds.
pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
# The program takes the sound server client's headers alone and opens its libraries on first use
# (platform/capture/Libpulse.h); tests that call them themselves link PkgConfig::LIBPULSE(_SIMPLE).
add_library(libpulse_headers INTERFACE)
target_include_directories(libpulse_headers INTERFACE
    $<TARGET_PROPERTY:PkgConfig::LIBPULSE,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:PkgConfig::LIBPULSE_SIMPLE,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(libpulse_headers INTERFACE ${CMAKE_DL_LIBS})
# Raw input and key symbols of the X session (global shortcuts, activity logs).
pkg_check_modules(XCB_INPUT REQUIRED IMPORTED_TARGET xcb xcb-xinput xcb-keysyms xcb-xfixes)
pkg_check_modules(XCB_UI REQUIRED IMPORTED_TARGET xcb xcb-randr)

# The desktop UI: Qt Widgets, SVG icons, D-Bus for the tray.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg DBus)

if(QV_BUILD_TESTS)
    find_package(GTest REQUIRED)
    # The include check's tests (tools/check-layering).
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
# The local backend (tools/local-backend) that scripts/run starts and the tests use.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
if(QV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
find_package(OpenSSL REQUIRED)

# X11 (screen capture, windows, input events) and the test harness that starts a private X server.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)

# Screen capture: X11 shared memory, RandR, Composite, XFixes and DAMAGE; X-Resource names the process of a
# window that does not say it itself.
pkg_check_modules(XCB_CAPTURE REQUIRED IMPORTED_TARGET
    xcb xcb-shm xcb-randr xcb-composite xcb-xfixes xcb-damage xcb-res)
