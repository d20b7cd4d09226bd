# The Windows build's libraries (scripts/windows-deps): static, so that every executable is one
# self-contained file whose imports are Windows system DLLs only.

# Unicode data from the tables made from Debian's ICU (tools/unicode).
add_library(sorn_unicode_tables INTERFACE)
target_include_directories(sorn_unicode_tables INTERFACE "${SORN_WINDOWS_DEPS}/include")
set(SORN_UNICODE_LIB sorn_unicode_tables)
# The system's random source.
set(SORN_BASE_SYSTEM_LIBS bcrypt)
# The static libcrypto calls the sockets and the certificate store; named as its own
# dependencies, they follow it on every link line.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

set(SORN_ZSTD_LIB zstd::libzstd_static)

# cpp-httplib as its single header, with the sockets of Windows.
add_library(sorn_httplib INTERFACE)
target_include_directories(sorn_httplib INTERFACE "${SORN_WINDOWS_DEPS}/include")
target_link_libraries(sorn_httplib INTERFACE ws2_32)
set(SORN_HTTPLIB_LIB sorn_httplib)

# The window needs the embedded browser's SDK, which this build does not have.
set(SORN_SHELL_LIBS "")

# The C++ runtime, libgcc and winpthread linked in; Unicode Win32 calls throughout.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static -static-libgcc -static-libstdc++)
