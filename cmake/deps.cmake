# The third-party libraries, found the same way in both builds. The Windows
# build finds the ones scripts/setup built for it under its find root.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(WIN32)
  # The static libcrypto needs these after it, wherever it lands on a link line.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
endif()
find_library(BM_ZSTD_LIB NAMES libzstd.a zstd REQUIRED)
find_path(BM_ZSTD_INCLUDE zstd.h REQUIRED)
find_library(BM_ISAL_LIB NAMES libisal.a isal REQUIRED)
find_path(BM_ISAL_INCLUDE isa-l/crc.h REQUIRED)
find_path(BM_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
find_path(BM_FMT_INCLUDE fmt/format.h REQUIRED)
find_library(BM_PUGIXML_LIB NAMES libpugixml.a REQUIRED)
find_path(BM_PUGIXML_INCLUDE pugixml.hpp REQUIRED)

add_library(bm_zstd INTERFACE)
target_include_directories(bm_zstd SYSTEM INTERFACE ${BM_ZSTD_INCLUDE})
target_link_libraries(bm_zstd INTERFACE ${BM_ZSTD_LIB})

add_library(bm_isal INTERFACE)
target_include_directories(bm_isal SYSTEM INTERFACE ${BM_ISAL_INCLUDE})
target_link_libraries(bm_isal INTERFACE ${BM_ISAL_LIB})

# pugixml, static in both builds.
add_library(bm_pugixml INTERFACE)
target_include_directories(bm_pugixml SYSTEM INTERFACE ${BM_PUGIXML_INCLUDE})
target_link_libraries(bm_pugixml INTERFACE ${BM_PUGIXML_LIB})

add_library(bm_json INTERFACE)
target_include_directories(bm_json SYSTEM INTERFACE ${BM_NLOHMANN_INCLUDE})

# fmt is used header-only in both builds, so both format alike.
add_library(bm_fmt INTERFACE)
target_include_directories(bm_fmt SYSTEM INTERFACE ${BM_FMT_INCLUDE})
target_compile_definitions(bm_fmt INTERFACE FMT_HEADER_ONLY)

add_library(bm_crypto INTERFACE)
target_link_libraries(bm_crypto INTERFACE OpenSSL::Crypto)
if(WIN32)
  target_link_libraries(bm_crypto INTERFACE ws2_32 crypt32 bcrypt)
endif()

if(NOT BM_FUZZ)
  find_package(GTest REQUIRED)
endif()

# The test website's server library: Debian's compiled library on Linux, the
# same version header-only in the Windows build.
if(NOT BM_FUZZ)
  add_library(bm_httplib INTERFACE)
  if(WIN32)
    find_path(BM_HTTPLIB_INCLUDE httplib.h REQUIRED)
    target_include_directories(bm_httplib SYSTEM INTERFACE ${BM_HTTPLIB_INCLUDE})
    target_compile_definitions(bm_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(bm_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(BM_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    target_link_libraries(bm_httplib INTERFACE PkgConfig::BM_HTTPLIB OpenSSL::SSL)
  endif()
endif()

# libcurl with OpenSSL for the website client: Debian's shared library on
# Linux, the static one that scripts/setup-mingw-libs builds for Windows.
add_library(bm_curl INTERFACE)
if(WIN32)
  find_library(BM_CURL_LIB NAMES libcurl.a REQUIRED)
  find_path(BM_CURL_INCLUDE curl/curl.h REQUIRED)
  # Imported, so that the link line puts the libraries it needs after it.
  add_library(bm_curl_static STATIC IMPORTED)
  set_target_properties(bm_curl_static PROPERTIES IMPORTED_LOCATION ${BM_CURL_LIB}
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt;advapi32")
  target_include_directories(bm_curl SYSTEM INTERFACE ${BM_CURL_INCLUDE})
  target_compile_definitions(bm_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(bm_curl INTERFACE bm_curl_static)
else()
  find_package(CURL REQUIRED)
  target_link_libraries(bm_curl INTERFACE CURL::libcurl)
endif()
