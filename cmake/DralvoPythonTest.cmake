# dralvo_add_python_test(<name> <2|3> <arguments>...)
# A test that runs Python 2.7 or 3 with <arguments>, importing dralvo from
# that interpreter's build of the module.
function(dralvo_add_python_test name py)
  if(py EQUAL 2)
    set(interpreter "${PYTHON27_EXECUTABLE}")
    set(module_dir "${DRALVO_PY2_DIR}")
  else()
    set(interpreter "${Python3_EXECUTABLE}")
    set(module_dir "${DRALVO_PY3_DIR}")
  endif()
  add_test(NAME ${name} COMMAND "${interpreter}" ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${module_dir};PYTHONDONTWRITEBYTECODE=1")
endfunction()
