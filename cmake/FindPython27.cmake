# Locates the CPython 2.x interpreter (2.4 to 2.7) the modules are built for
# and its headers.  STEPCORE_PYTHON (cache or environment) names the
# interpreter; otherwise tools/python27 finds the newest pyenv 2.7 under
# $PYENV_ROOT (~/.pyenv).
#
# Sets STEPCORE_PYTHON_VERSION (major.minor), STEPCORE_PYTHON_INCLUDE_DIR and
# STEPCORE_PYTHON_HAS_B (whether the interpreter knows -B, 2.6 and later);
# PYTHON27_INCLUDE_DIR is kept as another name of the include directory.

set(STEPCORE_PYTHON "$ENV{STEPCORE_PYTHON}" CACHE FILEPATH "CPython 2.4-2.7 interpreter")
if(NOT STEPCORE_PYTHON)
  execute_process(COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tools/python27" --which
                  OUTPUT_VARIABLE _found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_found)
    set(STEPCORE_PYTHON "${_found}" CACHE FILEPATH "CPython 2.4-2.7 interpreter" FORCE)
  endif()
endif()

if(NOT STEPCORE_PYTHON OR NOT EXISTS "${STEPCORE_PYTHON}")
  message(FATAL_ERROR
    "CPython 2.7 was not found. Install it with pyenv (pyenv install 2.7.18, "
    "which puts it under $PYENV_ROOT/versions/2.7.18) or point STEPCORE_PYTHON "
    "at a CPython 2.4, 2.5, 2.6 or 2.7 interpreter "
    "(cmake -DSTEPCORE_PYTHON=/path/to/python2.x).")
endif()

# distutils.sysconfig exists in every 2.x; sysconfig only from 2.7 on.
execute_process(
  COMMAND "${STEPCORE_PYTHON}" -c "import sys; from distutils import sysconfig; sys.stdout.write('%d.%d;%s' % (sys.version_info[0], sys.version_info[1], sysconfig.get_python_inc()))"
  OUTPUT_VARIABLE _pyinfo RESULT_VARIABLE _pyrc)
if(NOT _pyrc EQUAL 0)
  message(FATAL_ERROR "${STEPCORE_PYTHON} does not run; set STEPCORE_PYTHON to a working CPython 2.4-2.7")
endif()
list(GET _pyinfo 0 STEPCORE_PYTHON_VERSION)
list(GET _pyinfo 1 STEPCORE_PYTHON_INCLUDE_DIR)
if(NOT STEPCORE_PYTHON_VERSION MATCHES "^2\\.[4-7]$")
  message(FATAL_ERROR "${STEPCORE_PYTHON} is Python ${STEPCORE_PYTHON_VERSION}; stepcore needs CPython 2.4, 2.5, 2.6 or 2.7")
endif()
if(NOT EXISTS "${STEPCORE_PYTHON_INCLUDE_DIR}/Python.h")
  message(FATAL_ERROR "Python.h not found in ${STEPCORE_PYTHON_INCLUDE_DIR}: install the ${STEPCORE_PYTHON_VERSION} development headers")
endif()
if(STEPCORE_PYTHON_VERSION VERSION_LESS 2.6)
  set(STEPCORE_PYTHON_HAS_B OFF)
else()
  set(STEPCORE_PYTHON_HAS_B ON)
endif()
set(PYTHON27_INCLUDE_DIR "${STEPCORE_PYTHON_INCLUDE_DIR}")
message(STATUS "Python ${STEPCORE_PYTHON_VERSION}: ${STEPCORE_PYTHON} (headers ${STEPCORE_PYTHON_INCLUDE_DIR})")
