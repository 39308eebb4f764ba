# Tests that run an interpreter against one build of the module.
#
# Every such entry may skip: a run that checked nothing exits with
# DRALVO_SKIP_CODE, and CTest shows the entry as skipped, not passed. The
# Python suite's runner (tests/python/run_suite.py) does so when every test
# it found skipped; a script of checks (e.g. tests/install/pip_install_check.py)
# exits with it itself. tests/python/skips.py says when a test may skip and
# how: a new entry that can run nothing (data from the network, a server that
# is not there) needs nothing more than an add below and a skip with a reason.

# The same number as skips.SKIPPED (tests/python/skips.py).
set(DRALVO_SKIP_CODE 77)

# The runner of unittest modules: given test files, runs those; given none,
# the whole Python suite (every tests/python/test_*.py).
set(DRALVO_RUN_SUITE "${PROJECT_SOURCE_DIR}/tests/python/run_suite.py")
set(DRALVO_SUITE_ARGS "${DRALVO_RUN_SUITE}")

# dralvo_ext_suffix(<interpreter> <result variable>)
# The file name ending the interpreter expects of an extension module.
function(dralvo_ext_suffix interpreter result)
  execute_process(COMMAND "${interpreter}" -c
                  "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX') or '.so')"
                  OUTPUT_VARIABLE suffix OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${result} "${suffix}" PARENT_SCOPE)
endfunction()

# dralvo_add_module_test(<name> <interpreter> <module dir> ARGS <arguments>...
#                        [ENV <var=value>...] [ORACLES])
# A test that runs <interpreter> with <arguments>, importing dralvo from
# <module dir>, with the extra environment given. ORACLES: <interpreter> is
# Debian's python3, for which dev.sh installs the oracles (python3-apt,
# python-debian, mypy); with DRALVO_REQUIRE_ORACLES a missing one fails the
# entry instead of skipping its tests (tests/python/skips.py).
function(dralvo_add_module_test name interpreter module_dir)
  cmake_parse_arguments(PARSE_ARGV 3 opt "ORACLES" "" "ARGS;ENV")
  set(env "PYTHONPATH=${module_dir}" "PYTHONDONTWRITEBYTECODE=1"
          "DRALVO_TEST_CACHE=${PROJECT_BINARY_DIR}/test-cache"
          "DRALVO_FAIL_MUNMAP_LIB=$<TARGET_FILE:fail_munmap>"
          "DRALVO_FAIL_ALLOC_LIB=$<TARGET_FILE:fail_alloc>"
          "DRALVO_COMMIT_LIMIT_LIB=$<TARGET_FILE:commit_limit>"
          "DRALVO_FAIL_THREADS_LIB=$<TARGET_FILE:fail_threads>" ${opt_ENV})
  if(opt_ORACLES AND DRALVO_REQUIRE_ORACLES)
    list(APPEND env "DRALVO_REQUIRE_ORACLES=1")
  endif()
  # The inflate the module is to have (tests/python/test_gzip.py checks it).
  if(NOT opt_ENV MATCHES "DRALVO_GZIP_INFLATE=")
    if(DRALVO_WITH_ISAL)
      list(APPEND env "DRALVO_GZIP_INFLATE=isa-l")
    else()
      list(APPEND env "DRALVO_GZIP_INFLATE=zlib")
    endif()
  endif()
  add_test(NAME ${name} COMMAND "${interpreter}" ${opt_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" SKIP_RETURN_CODE ${DRALVO_SKIP_CODE})
endfunction()

# dralvo_add_python_test(<name> <2|3> <arguments>...)
# The same against the main build of Python 2.7 or 3.
function(dralvo_add_python_test name py)
  if(py EQUAL 2)
    dralvo_add_module_test(${name} "${PYTHON27_EXECUTABLE}" "${DRALVO_PY2_DIR}" ARGS ${ARGN})
  else()
    dralvo_add_module_test(${name} "${Python3_EXECUTABLE}" "${DRALVO_PY3_DIR}" ARGS ${ARGN} ORACLES)
  endif()
endfunction()
