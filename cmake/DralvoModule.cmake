# The extension module, as every build of it is made: one per interpreter, the
# sanitized ones, the debug one. setup.py lists the same sources and reads the
# same flags file for pip's build.

# The interpreter-free cores the module needs, also built alone as
# dralvo_core (parse/CMakeLists.txt) for the unit tests and benchmarks.
set(DRALVO_CORE_SOURCES
  "${PROJECT_SOURCE_DIR}/parse/mapped_file.cpp"
  "${PROJECT_SOURCE_DIR}/parse/owned_buffer.cpp"
  "${PROJECT_SOURCE_DIR}/parse/decompress.cpp"
  "${PROJECT_SOURCE_DIR}/parse/index_source.cpp"
  "${PROJECT_SOURCE_DIR}/parse/version_compare.cpp")
# The module's sources, the interpreter-free cores it needs included.
set(DRALVO_MODULE_SOURCES
  "${PROJECT_SOURCE_DIR}/parse/dralvo.cpp"
  "${PROJECT_SOURCE_DIR}/parse/parser_type.cpp"
  "${PROJECT_SOURCE_DIR}/parse/parser_step.cpp"
  "${PROJECT_SOURCE_DIR}/parse/parser_fields.cpp"
  "${PROJECT_SOURCE_DIR}/parse/relation_functions.cpp"
  "${PROJECT_SOURCE_DIR}/parse/caller_buffer.cpp"
  ${DRALVO_CORE_SOURCES})

# The decompression libraries Debian ships: pkg-config for those that have a
# .pc file, CMake's own module for libbz2, which has none.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DRALVO_CODECS REQUIRED IMPORTED_TARGET GLOBAL libdeflate zlib liblzma libzstd liblz4)
find_package(BZip2 REQUIRED)
set(DRALVO_CODEC_LIBRARIES PkgConfig::DRALVO_CODECS BZip2::BZip2)
# Libraries every build of the module links (targets or linker flags).
set(DRALVO_MODULE_LIBRARIES ${DRALVO_CODEC_LIBRARIES})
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

# dralvo_add_module(<target> <include dir> <output dir> <suffix> [options...])
# Builds the module as an importable `dralvo<suffix>` in <output dir>, against
# the interpreter headers in <include dir>; the options go to both the
# compiler and the linker (sanitizers, -DPy_DEBUG=1).
function(dralvo_add_module target include_dir output_dir suffix)
  add_library(${target} MODULE ${DRALVO_MODULE_SOURCES})
  target_include_directories(${target} SYSTEM PRIVATE "${include_dir}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/parse")
  target_compile_definitions(${target} PRIVATE "DRALVO_VERSION=\"${DRALVO_VERSION}\"")
  target_compile_options(${target} PRIVATE ${DRALVO_MODULE_CXXFLAGS} ${ARGN})
  target_link_options(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE ${DRALVO_MODULE_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME dralvo SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}")
endfunction()
