# kelvo_find_python(<var> <modules...>): sets <var> to a Python interpreter
# that imports every module named, or to "" when none does. Debian's
# /usr/bin/python3 is tried first: the first python3 on the path may be
# another installation without Debian's modules.
function(kelvo_find_python var)
  set(found "")
  find_program(KELVO_PATH_PYTHON3 python3)
  foreach(candidate /usr/bin/python3 ${KELVO_PATH_PYTHON3})
    if(NOT EXISTS ${candidate})
      continue()
    endif()
    set(imports "")
    foreach(m IN LISTS ARGN)
      string(APPEND imports "import ${m};")
    endforeach()
    execute_process(COMMAND ${candidate} -c "${imports}" RESULT_VARIABLE rc
                    OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(found ${candidate})
      break()
    endif()
  endforeach()
  if(NOT found)
    message(STATUS "No python3 imports ${ARGN}: the tests that need it will fail")
  endif()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()
