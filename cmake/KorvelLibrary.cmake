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
    if(KORVEL_UNITY_SRC)
      korvel_unity_groups_in(${target} ${PROJECT_SOURCE_DIR}/src "${KORVEL_UNITY_SRC_SOLO}" ENGINE ${sources})
    endif()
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

# Unity groups: up to eight neighbouring files per translation unit. The files share most of
# their headers and template instantiations, so a cold build takes far less CPU (about half for
# the tests, a third less for the engine). A file whose file-local names clash with a
# neighbour's (a redefinition or an ambiguous call in the combined unit) is listed in a SOLO list
# below and compiled alone; an entry ending in "/" keeps a whole folder out. Renaming the
# clashing helper works as well. In the engine, solo files keep their place in their library's
# groups, so listing one never regroups the others.
set(KORVEL_UNITY_SOLO
  query/exec/factor/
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

# The engine's sources (paths under src/) that are compiled alone under KORVEL_UNITY_SRC.
set(KORVEL_UNITY_SRC_SOLO
  query/exec/node_arrow.cpp
  storage/cache/node_cache.cpp
  storage/cache/range_cache_config.cpp
  storage/manifest/
  storage/read/node_counts.cpp
  storage/sst/edges/edge_format.cpp
  storage/sst/edges/edge_reader.cpp
  storage/sst/edges/edge_writer.cpp
  storage/sst/edges/paged_reader_reads.cpp
  storage/sst/edges/property_pages.cpp
  storage/sst/edges/property_stream.cpp
  storage/sst/node_props/assembly.cpp
  storage/sst/node_props/reader.cpp
  storage/sst/node_props/validate.cpp
  storage/sst/nodes/node_sst_writer.cpp
  storage/sst/paged_index/label_walk.cpp
  storage/store/cloud/s3_store.cpp
  storage/store/local_store.cpp
  storage/store/memory_store.cpp)

# mode ENGINE: groups follow the library's source order and solo files keep their place in it;
# mode TESTS: groups are per folder and solo files take no place.
function(korvel_unity_groups_in target root solo mode)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${root} ${src})
    get_filename_component(dir ${rel} DIRECTORY)
    if(mode STREQUAL "ENGINE")
      set(key u_${target})
    else()
      string(MAKE_C_IDENTIFIER "u_${dir}" key)
    endif()
    if(NOT DEFINED _count_${key})
      set(_count_${key} 0)
    endif()
    set(alone OFF)
    if(rel IN_LIST solo OR "${dir}/" IN_LIST solo)
      set(alone ON)
    endif()
    math(EXPR group "${_count_${key}} / 8")
    if(mode STREQUAL "ENGINE" OR NOT alone)
      math(EXPR _count_${key} "${_count_${key}} + 1")
    endif()
    if(alone)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    set_source_files_properties(${src} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP ${key}_${group})
  endforeach()
endfunction()

function(korvel_unity_groups target)
  korvel_unity_groups_in(${target} ${PROJECT_SOURCE_DIR}/tests/cpp "${KORVEL_UNITY_SOLO}" TESTS ${ARGN})
endfunction()
