find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GARCH fitting (regime/volatility): NLopt's C++ interface.
pkg_check_modules(NLOPT REQUIRED IMPORTED_TARGET nlopt_cxx)
# Indicator patterns over French text: case-insensitive matching of accented
# letters needs a UTF-8, Unicode-aware engine.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
