# Compiles the program's resource script with windres, links it into a small Windows program
# and looks for the icon and the version texts in that program.
execute_process(COMMAND ${WINDRES} -i ${RC} -o ${WORK}/velanto_agent_res.o RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "windres failed on ${RC}")
endif()
file(WRITE ${WORK}/resource_main.cpp "int main() { return 0; }\n")
execute_process(COMMAND ${CXX} ${WORK}/resource_main.cpp ${WORK}/velanto_agent_res.o -o ${WORK}/resource_check.exe
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "linking the resources into a program failed")
endif()
file(READ ${WORK}/resource_check.exe exe HEX)

# Text as UTF-16LE hex (ASCII only).
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()
foreach(text "CompanyName" "${COMPANY}" "ProductName" "Velanto" "FileVersion" "${VERSION}"
             "velanto_agent.exe")
  utf16_hex("${text}" hex)
  string(FIND "${exe}" "${hex}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the program's resources lack \"${text}\"")
  endif()
endforeach()
# The icon: a PNG-compressed 256 px image, as icotool writes it, is in the program.
string(FIND "${exe}" "89504e470d0a1a0a" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the program's resources hold no icon image")
endif()
message(STATUS "resources with icon and version ${VERSION} linked into resource_check.exe")
