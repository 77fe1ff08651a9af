# Builds each probe of tests/layers and fails unless every one stops on its
# header not found: a module that compiles with a header of a module it must
# not use, or a probe that fails for another reason.
#   cmake -D BUILD=DIR -D PROBES=TARGET:MODULE:HEADER;... -P unseen.cmake
foreach(probe IN LISTS PROBES)
  string(REPLACE ":" ";" probe "${probe}")
  list(GET probe 0 target)
  list(GET probe 1 module)
  list(GET probe 2 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "[.]" pattern "${header}")
  if(status EQUAL 0)
    message(SEND_ERROR "src/${module} compiles with ${header}, a header of a module it must not use")
  elseif(NOT output MATCHES "${pattern}: No such file|'${pattern}' file not found")
    message(SEND_ERROR "the probe of ${header} in src/${module} failed, but not for want of the header:\n${output}")
  else()
    message(STATUS "src/${module} does not see ${header}")
  endif()
endforeach()
