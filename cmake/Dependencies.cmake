# Every third-party library comes from a Debian 12 package (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(zorvane_deps INTERFACE)
target_link_libraries(zorvane_deps INTERFACE
  Boost::headers Threads::Threads nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
  ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA
  SQLite::SQLite3 LibArchive::LibArchive ICU::uc ICU::i18n ICU::data
  fmt::fmt spdlog::spdlog
  PkgConfig::YAML PkgConfig::RE2 PkgConfig::ZSTD PkgConfig::BROTLI PkgConfig::NGHTTP2
  PkgConfig::ISAL PkgConfig::SODIUM)
# libcurl is loaded on first use (src/zorvane/utils/curl_library.h): only its
# headers are part of the build.
target_include_directories(zorvane_deps INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_definitions(zorvane_deps INTERFACE
  SPDLOG_FMT_EXTERNAL
  BOOST_ASIO_NO_DEPRECATED
  # Each thread keeps this many freed blocks per purpose (coroutine frames,
  # operations) for reuse; a request nests more frames than the default 2.
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
