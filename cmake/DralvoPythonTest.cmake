# Tests that run an interpreter against one build of the module.

# The arguments that run the whole Python suite.
set(DRALVO_SUITE_ARGS -m unittest discover -s "${PROJECT_SOURCE_DIR}/tests/python" -p "test_*.py")

# dralvo_ext_suffix(<interpreter> <result variable>)
# The file name ending the interpreter expects of an extension module.
function(dralvo_ext_suffix interpreter result)
  execute_process(COMMAND "${interpreter}" -c
                  "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX') or '.so')"
                  OUTPUT_VARIABLE suffix OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${result} "${suffix}" PARENT_SCOPE)
endfunction()

# dralvo_add_module_test(<name> <interpreter> <module dir> ARGS <arguments>... [ENV <var=value>...])
# A test that runs <interpreter> with <arguments>, importing dralvo from
# <module dir>, with the extra environment given.
function(dralvo_add_module_test name interpreter module_dir)
  cmake_parse_arguments(PARSE_ARGV 3 opt "" "" "ARGS;ENV")
  add_test(NAME ${name} COMMAND "${interpreter}" ${opt_ARGS})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${module_dir};PYTHONDONTWRITEBYTECODE=1;DRALVO_FAIL_MUNMAP_LIB=$<TARGET_FILE:fail_munmap>;DRALVO_FAIL_ALLOC_LIB=$<TARGET_FILE:fail_alloc>;${opt_ENV}")
endfunction()

# dralvo_add_python_test(<name> <2|3> <arguments>...)
# The same against the main build of Python 2.7 or 3.
function(dralvo_add_python_test name py)
  if(py EQUAL 2)
    dralvo_add_module_test(${name} "${PYTHON27_EXECUTABLE}" "${DRALVO_PY2_DIR}" ARGS ${ARGN})
  else()
    dralvo_add_module_test(${name} "${Python3_EXECUTABLE}" "${DRALVO_PY3_DIR}" ARGS ${ARGN})
  endif()
endfunction()
