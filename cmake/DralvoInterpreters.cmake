# The further Python 3 interpreters the module is built and tested for, beside
# Python 2.7 and the main Python 3: every pyenv 3.x from 3.8 up that is
# installed (`pyenv root`/versions/3.*), found at configure time.
#   DRALVO_PYENV_VERSIONS: their versions (major.minor.micro), and for each
#   version V: DRALVO_PYENV_<V>_EXECUTABLE, _INCLUDE, _SUFFIX (as below).
# Only with DRALVO_PYENV (CMakeLists.txt).

# dralvo_python_info(<interpreter> <prefix>)
# Sets <prefix>_VERSION (major.minor.micro), <prefix>_INCLUDE (the directory of
# Python.h, empty if the headers are missing) and <prefix>_SUFFIX (of an
# extension module), or leaves <prefix>_VERSION empty if it does not run.
function(dralvo_python_info interpreter prefix)
  execute_process(
    COMMAND "${interpreter}" -c
      "import sys, sysconfig, os; inc = sysconfig.get_paths()['include']; print('%d.%d.%d;%s;%s' % (sys.version_info[:3] + (inc if os.path.isfile(os.path.join(inc, 'Python.h')) else '', sysconfig.get_config_var('EXT_SUFFIX') or '.so')))"
    OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(info ";;")
  endif()
  list(GET info 0 version)
  list(GET info 1 include)
  list(GET info 2 suffix)
  set(${prefix}_VERSION "${version}" PARENT_SCOPE)
  set(${prefix}_INCLUDE "${include}" PARENT_SCOPE)
  set(${prefix}_SUFFIX "${suffix}" PARENT_SCOPE)
endfunction()

set(DRALVO_PYENV_VERSIONS)
if(DRALVO_PYENV)
  find_program(DRALVO_PYENV_COMMAND NAMES pyenv)
  if(DRALVO_PYENV_COMMAND)
    execute_process(COMMAND "${DRALVO_PYENV_COMMAND}" root OUTPUT_VARIABLE _pyenv_root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(GLOB _candidates "${_pyenv_root}/versions/3.*/bin/python3")
    list(SORT _candidates COMPARE NATURAL)
    file(REAL_PATH "${Python3_EXECUTABLE}" _main_python)
    foreach(candidate IN LISTS _candidates)
      file(REAL_PATH "${candidate}" _real)
      if(_real STREQUAL _main_python)
        continue()   # the main Python 3 has its build and tests already
      endif()
      dralvo_python_info("${candidate}" _py)
      if(NOT _py_VERSION OR _py_VERSION VERSION_LESS 3.8)
        continue()
      endif()
      if(NOT _py_INCLUDE)
        message(WARNING "pyenv Python ${_py_VERSION} has no headers: not built or tested for it")
        continue()
      endif()
      list(APPEND DRALVO_PYENV_VERSIONS "${_py_VERSION}")
      set(DRALVO_PYENV_${_py_VERSION}_EXECUTABLE "${candidate}")
      set(DRALVO_PYENV_${_py_VERSION}_INCLUDE "${_py_INCLUDE}")
      set(DRALVO_PYENV_${_py_VERSION}_SUFFIX "${_py_SUFFIX}")
    endforeach()
  endif()
  message(STATUS "pyenv Pythons built and tested: ${DRALVO_PYENV_VERSIONS}")
endif()
