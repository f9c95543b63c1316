# Third-party libraries, all from Debian packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(BRINDLE_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BRINDLE_JANSSON REQUIRED IMPORTED_TARGET jansson)

find_library(BRINDLE_GMP_LIB gmp REQUIRED)
find_library(BRINDLE_SLEEF_LIB sleef REQUIRED)
find_library(BRINDLE_NUMA_LIB numa REQUIRED)
find_path(BRINDLE_GMP_INCLUDE gmp.h REQUIRED)
find_path(BRINDLE_SLEEF_INCLUDE sleef.h REQUIRED)
find_path(BRINDLE_NUMA_INCLUDE numa.h REQUIRED)

# BLAKE3: the official C sources shipped by the Debian package, built here with
# their x86-64 assembly kernels. The dispatcher picks the kernel at run time.
set(BRINDLE_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c
    CACHE PATH "Directory of the BLAKE3 C sources")
if(NOT EXISTS ${BRINDLE_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${BRINDLE_BLAKE3_DIR}: run scripts/setup")
endif()
if(NOT TARGET brindle_blake3)
  add_library(brindle_blake3 STATIC
    ${BRINDLE_BLAKE3_DIR}/blake3.c
    ${BRINDLE_BLAKE3_DIR}/blake3_dispatch.c
    ${BRINDLE_BLAKE3_DIR}/blake3_portable.c
    ${BRINDLE_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${BRINDLE_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BRINDLE_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${BRINDLE_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  target_include_directories(brindle_blake3 SYSTEM PUBLIC ${BRINDLE_BLAKE3_DIR})
  set_target_properties(brindle_blake3 PROPERTIES C_STANDARD 99)
endif()

set(BRINDLE_DEP_LIBS
  brindle_blake3
  PkgConfig::BRINDLE_CURL
  PkgConfig::BRINDLE_JANSSON
  simdjson::simdjson
  OpenSSL::SSL OpenSSL::Crypto
  ${BRINDLE_GMP_LIB} ${BRINDLE_SLEEF_LIB} ${BRINDLE_NUMA_LIB}
  Threads::Threads m)
