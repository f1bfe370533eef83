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
