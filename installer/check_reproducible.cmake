# Makes an installer again beside the built one and compares the bytes.
#   cmake -DKIND=... -DBUILT=<the built installer> <make_installer inputs> -P check_reproducible.cmake
get_filename_component(_name ${BUILT} NAME)
get_filename_component(_dir ${BUILT} DIRECTORY)
set(OUT ${_dir}/reproduced-${_name})
include(${CMAKE_CURRENT_LIST_DIR}/make_installer.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILT} ${OUT} RESULT_VARIABLE _same)
file(REMOVE ${OUT})
if(NOT _same EQUAL 0)
  message(FATAL_ERROR "${_name} came out different the second time")
endif()
message(STATUS "${_name}: the same bytes the second time")
