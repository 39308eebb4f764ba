# The extension module, as every build of it is made: one per interpreter, the
# sanitized ones, the debug one. The sources are sources.txt's; setup.py reads
# the same list and the same flags file for pip's build.

include(DralvoSources)

# The libraries the core links: pkg-config for those that have a .pc file,
# by name for libbz2, which has none.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DRALVO_CODECS REQUIRED IMPORTED_TARGET GLOBAL ${DRALVO_CODEC_PACKAGES})
set(DRALVO_CODEC_LIBRARIES PkgConfig::DRALVO_CODECS ${DRALVO_CODEC_NAMES})

# The optional libraries (sources.txt): each one found (its header and its
# library) is linked, and the core is compiled with DRALVO_HAVE_<NAME>=1; a
# build without it lacks what it gives, and says so where that is asked for.
set(DRALVO_WITHOUT "" CACHE STRING "optional libraries of sources.txt to build without (e.g. cadical)")
set(DRALVO_CORE_DEFINITIONS)
set(DRALVO_OPTIONAL_FOUND)
foreach(entry IN LISTS DRALVO_OPTIONAL_LIBRARIES)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 header)
  if(name IN_LIST DRALVO_WITHOUT)
    message(STATUS "dralvo: built without ${name} (DRALVO_WITHOUT)")
    continue()
  endif()
  string(TOUPPER "${name}" upper)
  find_library(DRALVO_${upper}_LIBRARY NAMES ${name})
  find_path(DRALVO_${upper}_INCLUDE_DIR ${header})
  if(DRALVO_${upper}_LIBRARY AND DRALVO_${upper}_INCLUDE_DIR)
    message(STATUS "dralvo: ${name} found (${DRALVO_${upper}_LIBRARY})")
    list(APPEND DRALVO_CODEC_LIBRARIES "${DRALVO_${upper}_LIBRARY}")
    list(APPEND DRALVO_OPTIONAL_FOUND "${DRALVO_${upper}_LIBRARY}")
    list(APPEND DRALVO_CORE_DEFINITIONS "DRALVO_HAVE_${upper}=1")
  else()
    message(STATUS "dralvo: ${name} not found: the build goes without what it gives")
  endif()
endforeach()

# gzip's fast inflate is ISA-L's (Debian: libisal-dev) where it is found.
set(DRALVO_WITH_ISAL OFF)
if("DRALVO_HAVE_ISAL=1" IN_LIST DRALVO_CORE_DEFINITIONS)
  set(DRALVO_WITH_ISAL ON)
else()
  message(STATUS "dralvo: gzip decoded by zlib alone (libisal-dev gives ISA-L's inflate, twice as fast)")
endif()

file(STRINGS "${PROJECT_SOURCE_DIR}/parse/module-cxxflags.txt" DRALVO_MODULE_CXXFLAGS
     REGEX "^[^#]")
# The distribution's version, written once, in pyproject.toml's [project].
file(STRINGS "${PROJECT_SOURCE_DIR}/pyproject.toml" _version_line
     REGEX "^version = \"[^\"]+\"" LIMIT_COUNT 1)
string(REGEX REPLACE "^version = \"([^\"]+)\".*" "\\1" DRALVO_VERSION "${_version_line}")
if(NOT DRALVO_VERSION)
  message(FATAL_ERROR "no version = \"...\" line in pyproject.toml")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/parse/module-cxxflags.txt" "${PROJECT_SOURCE_DIR}/pyproject.toml")

# dralvo_add_core_objects(<target> [options...])
# The interpreter-free library compiled once, position-independent and with
# the module's flags, as an object library; the options go to the compiler
# (sanitizers). It is built without any interpreter's headers: a core file
# that includes Python.h does not compile.
function(dralvo_add_core_objects target)
  add_library(${target} OBJECT ${DRALVO_CORE_SOURCES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/core")
  target_compile_options(${target} PRIVATE ${DRALVO_MODULE_CXXFLAGS} ${ARGN})
  target_compile_definitions(${target} PRIVATE ${DRALVO_CORE_DEFINITIONS})
  target_link_libraries(${target} PUBLIC ${DRALVO_CODEC_LIBRARIES})
endfunction()

# dralvo_add_module(<target> <include dir> <output dir> <suffix> <core objects> [options...])
# Builds the module as an importable `dralvo<suffix>` in <output dir>, from
# the bindings compiled against the interpreter headers in <include dir> and
# the object library <core objects>; the options go to both the compiler and
# the linker (sanitizers, -DPy_DEBUG=1).
# The bindings are the object library <target>_bindings, which
# dralvo_add_zlib_module links again.
function(dralvo_add_module target include_dir output_dir suffix core_objects)
  add_library(${target}_bindings OBJECT ${DRALVO_MODULE_SOURCES})
  set_target_properties(${target}_bindings PROPERTIES POSITION_INDEPENDENT_CODE ON
    UNITY_BUILD ${DRALVO_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
  target_include_directories(${target}_bindings SYSTEM PRIVATE "${include_dir}")
  target_include_directories(${target}_bindings PRIVATE "${PROJECT_SOURCE_DIR}/parse" "${PROJECT_SOURCE_DIR}/core")
  target_compile_definitions(${target}_bindings PRIVATE "DRALVO_VERSION=\"${DRALVO_VERSION}\"")
  target_compile_options(${target}_bindings PRIVATE ${DRALVO_MODULE_CXXFLAGS} ${ARGN})
  add_library(${target} MODULE $<TARGET_OBJECTS:${target}_bindings> $<TARGET_OBJECTS:${core_objects}>)
  _dralvo_module_link(${target} "${output_dir}" "${suffix}" ${ARGN})
  target_link_libraries(${target} PRIVATE ${DRALVO_CODEC_LIBRARIES})
endfunction()

function(_dralvo_module_link target output_dir suffix)
  # The module exports its init function alone (parse/module-exports.map).
  target_link_options(${target} PRIVATE ${ARGN}
                      "-Wl,--version-script=${PROJECT_SOURCE_DIR}/parse/module-exports.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/parse/module-exports.map")
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME dralvo SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}")
endfunction()

# dralvo_add_zlib_module(<target> <module> <core objects> <output dir>)
# <module> (made by dralvo_add_module over <core objects>) again, with gzip
# decoded by zlib alone: its bindings and core objects, but ISA-L's inflate
# file compiled without ISA-L, and ISA-L not linked. The zlib path stays
# tested on a machine that has ISA-L.
function(dralvo_add_zlib_module target module core_objects output_dir)
  set(inflate ${DRALVO_CORE_SOURCES})
  list(FILTER inflate INCLUDE REGEX "/inflate_isal\\.cpp$")
  set(definitions ${DRALVO_CORE_DEFINITIONS})
  list(REMOVE_ITEM definitions "DRALVO_HAVE_ISAL=1")
  set(libraries ${DRALVO_CODEC_LIBRARIES})
  list(REMOVE_ITEM libraries "${DRALVO_ISAL_LIBRARY}")
  add_library(${target}_inflate OBJECT ${inflate})
  set_target_properties(${target}_inflate PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target}_inflate PUBLIC "${PROJECT_SOURCE_DIR}/core")
  target_compile_options(${target}_inflate PRIVATE ${DRALVO_MODULE_CXXFLAGS})
  target_compile_definitions(${target}_inflate PRIVATE ${definitions})
  add_library(${target} MODULE $<TARGET_OBJECTS:${module}_bindings>
              "$<FILTER:$<TARGET_OBJECTS:${core_objects}>,EXCLUDE,inflate_isal>"
              $<TARGET_OBJECTS:${target}_inflate>)
  get_target_property(suffix ${module} SUFFIX)
  _dralvo_module_link(${target} "${output_dir}" "${suffix}")
  target_link_libraries(${target} PRIVATE ${libraries})
endfunction()
