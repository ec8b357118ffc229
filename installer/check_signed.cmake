# Makes an installer as a signing release build does, with a certificate made here and thrown
# away, and checks with osslsigncode that the program inside and the installer chain to it.
#   cmake -DKIND=... -DBUILT=<the built installer> -DSIGN_SCRIPT=<authenticode-sign.sh>
#         <make_installer inputs> -P check_signed.cmake
get_filename_component(_name ${BUILT} NAME)
get_filename_component(_dir ${BUILT} DIRECTORY)
set(_work ${_dir}/signed-check-${KIND})
file(REMOVE_RECURSE ${_work})
file(MAKE_DIRECTORY ${_work})
execute_process(
  COMMAND openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quillmate test signing"
          -addext extendedKeyUsage=codeSigning -keyout ${_work}/key.pem -out ${_work}/ca.pem
  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
if(_rc EQUAL 0)
  execute_process(
    COMMAND openssl pkcs12 -export -inkey ${_work}/key.pem -in ${_work}/ca.pem
            -out ${_work}/cert.p12 -passout pass:
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot make a throw-away code-signing certificate with openssl")
endif()
set(ENV{QM_AUTHENTICODE_PKCS12} ${_work}/cert.p12)
# The program is signed when it is built; here a copy of it, beside its runtime loader as the
# installers expect.
get_filename_component(_program_name ${PROGRAM} NAME)
file(COPY ${PROGRAM} DESTINATION ${_work})
file(COPY ${LOADER} DESTINATION ${_work})
file(COPY ${ICON} DESTINATION ${_work})
set(PROGRAM ${_work}/${_program_name})
get_filename_component(_loader_name ${LOADER} NAME)
set(LOADER ${_work}/${_loader_name})
get_filename_component(_icon_name ${ICON} NAME)
set(ICON ${_work}/${_icon_name})
execute_process(COMMAND ${SIGN_SCRIPT} ${PROGRAM} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "signing ${_program_name} failed")
endif()
set(SIGN ${SIGN_SCRIPT})
set(OUT ${_work}/${_name})
include(${CMAKE_CURRENT_LIST_DIR}/make_installer.cmake)
foreach(_file ${PROGRAM} ${OUT})
  execute_process(COMMAND osslsigncode verify -CAfile ${_work}/ca.pem -in ${_file}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_file}: its Authenticode signature does not verify:\n${_out}")
  endif()
  get_filename_component(_shown ${_file} NAME)
  message(STATUS "${_shown}: signed, and the signature verifies")
endforeach()
file(REMOVE_RECURSE ${_work})
