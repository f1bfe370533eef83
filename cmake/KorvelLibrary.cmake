# One static library per subsystem folder. Usage, from the folder's CMakeLists.txt:
#
#   korvel_library(<target> SOURCES <files relative to the folder> DEPS <lower korvel_ targets>)
#
# DEPS must already be defined (src/CMakeLists.txt adds the folders bottom-up), so a layer can
# only name layers below it. With no SOURCES the target is an INTERFACE library (header-only
# folders). Every library waits for korvel_layer_check, which fails the build when a file
# includes a header of a layer its target does not link (see cmake/check_layers.py).
set(KORVEL_LAYER_MAP ${CMAKE_BINARY_DIR}/korvel_layers.txt)
set_property(GLOBAL PROPERTY KORVEL_LAYER_LINES "")

function(korvel_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvel_library(${target}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "korvel_library(${target}): ${dep} is not defined yet; add its "
        "folder before this one in src/CMakeLists.txt (layers are added bottom-up)")
    endif()
  endforeach()

  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${KORVEL_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} korvel::deps)
    add_dependencies(${target} korvel_layer_check)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} korvel::deps)
  endif()

  # Recorded for the layer check: target, folder, sources, direct deps.
  string(JOIN "," src_list ${sources})
  string(JOIN "," dep_list ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KORVEL_LAYER_LINES
    "${target}|${CMAKE_CURRENT_SOURCE_DIR}|${src_list}|${dep_list}")
  set_property(GLOBAL APPEND PROPERTY KORVEL_LIBRARIES ${target})
endfunction()

# Writes the recorded layers and adds the check every library depends on. Called once, after
# every folder has been added.
function(korvel_layer_check_target)
  get_property(lines GLOBAL PROPERTY KORVEL_LAYER_LINES)
  string(JOIN "\n" text ${lines})
  file(WRITE ${KORVEL_LAYER_MAP}.tmp "${text}\n")
  file(COPY_FILE ${KORVEL_LAYER_MAP}.tmp ${KORVEL_LAYER_MAP} ONLY_IF_DIFFERENT)
  add_custom_target(korvel_layer_check
    COMMAND ${KORVEL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
            ${PROJECT_SOURCE_DIR}/src ${KORVEL_LAYER_MAP}
    COMMENT "Checking that includes point down the layers"
    VERBATIM)
endfunction()

# Compiles a test target's sources in unity groups: up to eight files of one folder per
# translation unit, which halves the CPU a cold build of the tests takes (they share most of
# their headers and template instantiations). A file whose file-local names clash with a
# neighbour's (a redefinition or an ambiguous call in the combined unit) is listed in
# KORVEL_UNITY_SOLO below and compiled alone; renaming the clashing helper works as well.
set(KORVEL_UNITY_SOLO
  query/parser/expr_parser_test.cpp
  query/parser/pattern_parser_test.cpp
  storage/cache/range_cache_config_test.cpp
  storage/build/flush_build_test.cpp
  storage/memtable/memtable_test.cpp
  storage/memtable/wal_entry_test.cpp
  storage/protocol/sst_index_test.cpp
  storage/read/edge_point_count_test.cpp
  storage/read/node_reads_model_test.cpp
  storage/read/property_model_test.cpp
  storage/sst/edges/edge_writer_test.cpp
  storage/sst/edges/paged_reader_test.cpp
  storage/sst/edges/property_pages_test.cpp
  storage/store/cloud/multipart_create_test.cpp
  storage/store/local_multipart_test.cpp
  storage/store/power_cut_store.cpp
  storage/store/store_uri_test.cpp)

function(korvel_unity_groups target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(root ${PROJECT_SOURCE_DIR}/tests/cpp)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${root} ${src})
    if(rel IN_LIST KORVEL_UNITY_SOLO)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    get_filename_component(dir ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER "u_${dir}" key)
    if(NOT DEFINED _count_${key})
      set(_count_${key} 0)
    endif()
    math(EXPR group "${_count_${key}} / 8")
    math(EXPR _count_${key} "${_count_${key}} + 1")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP ${key}_${group})
  endforeach()
endfunction()
