# Finds the Python interpreter that the package, its tests and the Python
# benchmarks run with: the first of -DPython3_EXECUTABLE, python3 on PATH
# and /usr/bin/python3 that imports NumPy (and pytest, when one does).
# Another python3 without NumPy (a pyenv shim, say) may come first on PATH;
# it is passed over.
#
# Sets PEAKLET_PYTHON (the interpreter's path, or empty when none has NumPy)
# and Python3_EXECUTABLE to the same path for find_package(pybind11).
if(DEFINED PEAKLET_PYTHON)
  return()
endif()

set(_peaklet_python_candidates)
if(Python3_EXECUTABLE)
  list(APPEND _peaklet_python_candidates ${Python3_EXECUTABLE})
else()
  find_program(_peaklet_path_python python3 NO_CACHE)
  if(_peaklet_path_python)
    list(APPEND _peaklet_python_candidates ${_peaklet_path_python})
  endif()
  list(APPEND _peaklet_python_candidates /usr/bin/python3)
endif()

# An interpreter that also has pytest (for the tests) comes before one that
# has NumPy alone.
set(PEAKLET_PYTHON "")
foreach(_modules "numpy, pytest" "numpy")
  foreach(_candidate IN LISTS _peaklet_python_candidates)
    if(NOT EXISTS ${_candidate})
      continue()
    endif()
    execute_process(COMMAND ${_candidate} -c "import ${_modules}"
                    RESULT_VARIABLE _peaklet_modules_missing OUTPUT_QUIET ERROR_QUIET)
    if(_peaklet_modules_missing EQUAL 0)
      set(PEAKLET_PYTHON ${_candidate})
      break()
    endif()
  endforeach()
  if(PEAKLET_PYTHON)
    break()
  endif()
endforeach()

if(PEAKLET_PYTHON)
  set(Python3_EXECUTABLE ${PEAKLET_PYTHON} CACHE FILEPATH "Python interpreter with NumPy" FORCE)
  message(STATUS "Python with NumPy: ${PEAKLET_PYTHON}")
else()
  message(STATUS "Python with NumPy: not found (scripts/bootstrap.sh installs python3-numpy)")
endif()
unset(_peaklet_python_candidates)
unset(_peaklet_modules_missing)

# What a test that imports the package needs in an address-sanitized build:
# the sanitizer's runtime first, and the C++ runtime with it, which the
# interpreter does not link (the runtime's exception interceptor needs it).
# The interpreter's own allocations are not the package's leaks.
set(PEAKLET_PYTHON_SANITIZER_ENV "")
if(PEAKLET_SANITIZE AND NOT PEAKLET_SANITIZE STREQUAL "thread")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _peaklet_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE _peaklet_cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PEAKLET_PYTHON_SANITIZER_ENV "LD_PRELOAD=${_peaklet_asan_runtime} ${_peaklet_cxx_runtime}"
                                   "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")
  unset(_peaklet_asan_runtime)
  unset(_peaklet_cxx_runtime)
endif()
