# Third-party libraries the engine links. Arrow and Parquet come from the pyarrow wheel,
# so the module and pyarrow share one copy of Arrow at run time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

if(NOT KORVEL_PYTHON)
  if(Python_EXECUTABLE)
    set(KORVEL_PYTHON ${Python_EXECUTABLE})
  else()
    find_program(KORVEL_PYTHON NAMES python3 REQUIRED)
  endif()
endif()
execute_process(
  COMMAND ${KORVEL_PYTHON} -c
    "import pyarrow as pa; pa.create_library_symlinks(); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is needed to build korvel (python: ${KORVEL_PYTHON})")
endif()
string(REPLACE "\n" ";" _pa_out "${_pa_out}")
list(GET _pa_out 0 KORVEL_ARROW_INCLUDE)
list(GET _pa_out 1 KORVEL_ARROW_LIBDIR)
set(KORVEL_ARROW_LIBDIR ${KORVEL_ARROW_LIBDIR} CACHE INTERNAL "")
find_library(KORVEL_ARROW_LIB arrow PATHS ${KORVEL_ARROW_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(KORVEL_PARQUET_LIB parquet PATHS ${KORVEL_ARROW_LIBDIR} NO_DEFAULT_PATH REQUIRED)

add_library(korvel_deps INTERFACE)
add_library(korvel::deps ALIAS korvel_deps)
# Arrow's headers are not ours to keep warning-free.
target_include_directories(korvel_deps SYSTEM INTERFACE ${KORVEL_ARROW_INCLUDE})
target_link_libraries(korvel_deps INTERFACE
  ${KORVEL_PARQUET_LIB} ${KORVEL_ARROW_LIB}
  PkgConfig::ZSTD PkgConfig::LZ4 PkgConfig::XXHASH PkgConfig::RE2 PkgConfig::CMARK
  ZLIB::ZLIB yaml-cpp CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
