# Finds a working Python 2.7 interpreter and its headers.
#   python2.7 on PATH, if it runs (a pyenv shim that refuses to run does not);
#   else the pyenv installation's 2.7 under `pyenv root`.
# Sets PYTHON27_EXECUTABLE and PYTHON27_INCLUDE_DIR, or stops configuration.

function(_dralvo_python27_runs candidate result)
  execute_process(COMMAND "${candidate}" -c "import sys; sys.exit(sys.version_info[:2] != (2, 7))"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT PYTHON27_EXECUTABLE)
  find_program(_dralvo_py27_on_path NAMES python2.7 NO_CACHE)
  if(_dralvo_py27_on_path)
    _dralvo_python27_runs("${_dralvo_py27_on_path}" _runs)
    if(_runs)
      set(PYTHON27_EXECUTABLE "${_dralvo_py27_on_path}")
    endif()
  endif()
endif()

if(NOT PYTHON27_EXECUTABLE)
  find_program(_dralvo_pyenv NAMES pyenv NO_CACHE)
  if(_dralvo_pyenv)
    execute_process(COMMAND "${_dralvo_pyenv}" root OUTPUT_VARIABLE _pyenv_root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(GLOB _candidates "${_pyenv_root}/versions/2.7*/bin/python2.7")
    list(SORT _candidates COMPARE NATURAL ORDER DESCENDING)
    foreach(candidate IN LISTS _candidates)
      _dralvo_python27_runs("${candidate}" _runs)
      if(_runs)
        set(PYTHON27_EXECUTABLE "${candidate}")
        break()
      endif()
    endforeach()
  endif()
endif()

if(NOT PYTHON27_EXECUTABLE)
  message(FATAL_ERROR
    "Python 2.7 not found: install it so that `python2.7` runs from PATH, "
    "or with pyenv (`pyenv install 2.7.18`), or pass -DPYTHON27_EXECUTABLE=/path/to/python2.7")
endif()

execute_process(COMMAND "${PYTHON27_EXECUTABLE}" -c
                "import sysconfig; print(sysconfig.get_paths()['include'])"
                OUTPUT_VARIABLE PYTHON27_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${PYTHON27_INCLUDE_DIR}/Python.h")
  message(FATAL_ERROR "Python 2.7 at ${PYTHON27_EXECUTABLE} has no headers (Python.h); "
                      "install its development files")
endif()
set(PYTHON27_EXECUTABLE "${PYTHON27_EXECUTABLE}" CACHE FILEPATH "Python 2.7 interpreter")
message(STATUS "Python 2.7: ${PYTHON27_EXECUTABLE}")
