# cmake -DOUT=<file> -DPARTS=<file;file;...> -P JoinFiles.cmake: OUT is the parts one after
# the other, their bytes unchanged. Written aside and renamed: a failed run leaves no half file.
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${PARTS} OUTPUT_FILE ${OUT}.tmp
  RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "could not join ${PARTS} into ${OUT}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
