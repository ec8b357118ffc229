# The WebView2 backend. The SDK is Microsoft's NuGet package, restored into the build folder at
# configure time (never committed); QM_WEBVIEW2_SDK names an already restored package folder
# instead, for machines without the dotnet CLI.
set(QM_WEBVIEW2_VERSION "1.0.3719.77" CACHE STRING "version of the Microsoft.Web.WebView2 package")
set(QM_WEBVIEW2_SDK "" CACHE PATH "restored Microsoft.Web.WebView2 package folder (empty: fetch)")

set(_qm_wv2_root "${QM_WEBVIEW2_SDK}")
if(NOT _qm_wv2_root)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-webview2-sdk.sh"
            "${PROJECT_BINARY_DIR}/webview2-sdk" "${QM_WEBVIEW2_VERSION}"
    OUTPUT_VARIABLE _qm_wv2_root OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE _qm_wv2_error
    RESULT_VARIABLE _qm_wv2_rc)
  if(NOT _qm_wv2_rc EQUAL 0)
    set(_qm_wv2_root "")
  endif()
endif()

if(_qm_wv2_root AND EXISTS "${_qm_wv2_root}/build/native/include/WebView2.h")
  add_library(qm_shell_platform STATIC
    ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/downloads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/environment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/load_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/navigation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/schemes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window.cpp)
  # System directories: the SDK header carries MSVC pragmas that -Werror would refuse.
  target_include_directories(qm_shell_platform SYSTEM PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/compat "${_qm_wv2_root}/build/native/include")
  target_link_libraries(qm_shell_platform PUBLIC qm::shell
    PRIVATE ole32 shell32 shlwapi user32 gdi32 uuid advapi32)
  # The loader is opened at run time from the program's folder.
  file(COPY "${_qm_wv2_root}/build/native/x64/WebView2Loader.dll" DESTINATION "${PROJECT_BINARY_DIR}")
  set(QM_WEBVIEW2_LOADER "${PROJECT_BINARY_DIR}/WebView2Loader.dll" CACHE INTERNAL "")
  # The tests' stand-in runtime is built against the same header.
  set(QM_WEBVIEW2_INCLUDE "${_qm_wv2_root}/build/native/include" CACHE INTERNAL "")
else()
  # Everything else still builds; the program then says at start that it has no web engine.
  message(WARNING "WebView2 SDK unavailable (${_qm_wv2_error}); building the program without a web engine")
  unset(QM_WEBVIEW2_INCLUDE CACHE)
  add_library(qm_shell_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/unavailable.cpp)
  target_link_libraries(qm_shell_platform PUBLIC qm::shell)
endif()
