# cmake -DPROGRAM=FILE -DNAME=NAME -DSUMMARY=TEXT -DVERSION=V -DOUT=FILE -P man_page.cmake
# Writes the manual page of a program from its own --help, and from each subcommand's --help
# when the help lists "Commands:", so that the page never drifts from what the program says.

function(help_of out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text as roff lines shown as they stand.
function(verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" title)
string(REPLACE "-" "\\-" summary "${SUMMARY}")
help_of(help)
verbatim(description "${help}")
set(page ".TH ${title} 1 \"\" \"voskelin ${VERSION}\" \"User Commands\"\n.SH NAME\n${NAME} \\- ${summary}\n")
string(APPEND page ".SH DESCRIPTION\n${description}")

string(FIND "${help}" "\nCommands:\n" at)
if(NOT at EQUAL -1)
  string(APPEND page ".SH COMMANDS\n")
  string(SUBSTRING "${help}" ${at} -1 rest)
  string(REGEX MATCH "\nCommands:\n(  [^\n]+\n)+" block "${rest}")
  string(REGEX MATCHALL "\n  [a-z-]+ " names "${block}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    help_of(command_help ${name})
    verbatim(text "${command_help}")
    string(APPEND page ".SS ${name}\n${text}")
  endforeach()
endif()

string(APPEND page ".SH SEE ALSO\n")
string(APPEND page "voskelin\\-launcher(1), voskelin\\-ctl(1), voskelin\\-release(1)\n")
file(WRITE "${OUT}" "${page}")
