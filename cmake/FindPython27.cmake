# Locates the CPython 2.7 interpreter the modules are built for and its headers.
# STEPCORE_PYTHON (cache or environment) names the interpreter; otherwise
# tools/python27 finds the newest pyenv 2.7 under $PYENV_ROOT (~/.pyenv).

set(STEPCORE_PYTHON "$ENV{STEPCORE_PYTHON}" CACHE FILEPATH "CPython 2.7 interpreter")
if(NOT STEPCORE_PYTHON)
  execute_process(COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tools/python27" --which
                  OUTPUT_VARIABLE _found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_found)
    set(STEPCORE_PYTHON "${_found}" CACHE FILEPATH "CPython 2.7 interpreter" FORCE)
  endif()
endif()

if(NOT STEPCORE_PYTHON OR NOT EXISTS "${STEPCORE_PYTHON}")
  message(FATAL_ERROR
    "CPython 2.7 was not found. Install it with pyenv (pyenv install 2.7.18, "
    "which puts it under $PYENV_ROOT/versions/2.7.18) or point STEPCORE_PYTHON "
    "at a python2.7 interpreter (cmake -DSTEPCORE_PYTHON=/path/to/python2.7).")
endif()

execute_process(
  COMMAND "${STEPCORE_PYTHON}" -c "import sys, sysconfig; sys.stdout.write('%d.%d;%s' % (sys.version_info[0], sys.version_info[1], sysconfig.get_paths()['include']))"
  OUTPUT_VARIABLE _pyinfo RESULT_VARIABLE _pyrc)
if(NOT _pyrc EQUAL 0)
  message(FATAL_ERROR "${STEPCORE_PYTHON} does not run; set STEPCORE_PYTHON to a working python2.7")
endif()
list(GET _pyinfo 0 PYTHON27_VERSION)
list(GET _pyinfo 1 PYTHON27_INCLUDE_DIR)
if(NOT PYTHON27_VERSION MATCHES "^2\\.")
  message(FATAL_ERROR "${STEPCORE_PYTHON} is Python ${PYTHON27_VERSION}; stepcore needs CPython 2.x")
endif()
if(NOT EXISTS "${PYTHON27_INCLUDE_DIR}/Python.h")
  message(FATAL_ERROR "Python.h not found in ${PYTHON27_INCLUDE_DIR}: install the 2.7 development headers")
endif()
message(STATUS "Python ${PYTHON27_VERSION}: ${STEPCORE_PYTHON} (headers ${PYTHON27_INCLUDE_DIR})")
