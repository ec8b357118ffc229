# Writes every string constant of installation.hpp (`inline constexpr std::string_view kName =
# "value";`) as an NSIS define: kRecordFile becomes !define QM_RECORD_FILE "installation.record".
#
#   cmake -DHEADER=<installation.hpp> -DOUT=<names.nsh> -P names_nsh.cmake
file(STRINGS ${HEADER} _lines REGEX "inline constexpr std::string_view k[A-Za-z]+ = \"")
set(_out "; Written by installation/names_nsh.cmake from installation/installation.hpp.\n")
foreach(_line IN LISTS _lines)
  string(REGEX MATCH "k([A-Za-z]+) = \"([^\"]*)\"" _ "${_line}")
  set(_name ${CMAKE_MATCH_1})
  set(_value ${CMAKE_MATCH_2})
  # A C++ escape of a backslash is one backslash in NSIS.
  string(REPLACE "\\\\" "\\" _value "${_value}")
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" _name "${_name}")
  string(TOUPPER ${_name} _name)
  string(APPEND _out "!define QM_${_name} \"${_value}\"\n")
endforeach()
file(WRITE ${OUT}.tmp "${_out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
