# Every dependency comes from Debian 12 packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# VMess: the SHAKE128 stream of its length masks (OpenSSL 3.0 cannot squeeze a
# XOF in steps) and the CRC-32 of its authentication id.
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
if(LUMARIN_TESTS AND NOT LUMARIN_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(LUMARIN_BENCH AND NOT LUMARIN_FUZZ)
  find_package(benchmark REQUIRED)
endif()
