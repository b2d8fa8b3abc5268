# cmake -DPROGRAM=FILE -DNAME=NAME -DSUMMARY=TEXT -DVERSION=V -DOUT=FILE -P man_page.cmake
# Writes the manual page of a program from its own --help, and from each subcommand's --help
# when the help lists "Commands:", so that the page never drifts from what the program says.
# The help opens with its usage lines ("usage: NAME …", further forms indented under it), which
# become the SYNOPSIS; the rest is the DESCRIPTION.

function(help_of out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff shows it: backslashes and minus signs escaped.
function(escaped out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text as roff lines shown as they stand.
function(verbatim out text)
  escaped(text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

# Splits a help into its usage block (up to the first empty line) and the rest.
function(split_usage help usage_out rest_out)
  string(FIND "${help}" "\n\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${PROGRAM}: the help has no usage block: ${help}")
  endif()
  string(SUBSTRING "${help}" 0 ${end} usage)
  math(EXPR end "${end} + 2")
  string(SUBSTRING "${help}" ${end} -1 rest)
  set(${usage_out} "${usage}" PARENT_SCOPE)
  set(${rest_out} "${rest}" PARENT_SCOPE)
endfunction()

# The synopsis of a usage block: each form of the command as one .SY block, an option and its
# value never broken apart. A line indented deeper than the one before continues its form.
function(synopsis out usage)
  string(REGEX REPLACE "^usage: " "" usage "${usage}")
  string(REGEX REPLACE "\n +${NAME} " "\n${NAME} " usage "${usage}")
  string(REGEX REPLACE "\n +" " " usage "${usage}")
  set(text "")
  string(REPLACE "\n" ";" forms "${usage}")
  foreach(form IN LISTS forms)
    if(NOT form MATCHES "^${NAME}( |$)")
      message(FATAL_ERROR "${PROGRAM}: a usage line does not start with ${NAME}: ${form}")
    endif()
    string(REGEX REPLACE "^${NAME} ?" "" arguments "${form}")
    string(REGEX REPLACE "(--[a-z-]+) ([A-Z_]+)" "\\1\\\\~\\2" arguments "${arguments}")
    escaped(arguments "${arguments}")
    string(REPLACE "\\e~" "\\~" arguments "${arguments}")
    escaped(name "${NAME}")
    string(APPEND text ".SY ${name}\n${arguments}\n.YS\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" title)
escaped(title "${title}")
escaped(summary "${SUMMARY}")
help_of(help)
split_usage("${help}" usage description)
synopsis(forms "${usage}")
verbatim(description "${description}")

set(commands "")
string(FIND "${help}" "\nCommands:\n" at)
if(NOT at EQUAL -1)
  string(SUBSTRING "${help}" ${at} -1 rest)
  string(REGEX MATCH "\nCommands:\n(  [^\n]+\n)+" block "${rest}")
  string(REGEX MATCHALL "\n  [a-z-]+ " names "${block}")
  string(APPEND commands ".SH COMMANDS\n")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    help_of(command_help ${name})
    split_usage("${command_help}" command_usage ignored)
    synopsis(command_form "${command_usage}")
    string(APPEND forms "${command_form}")
    verbatim(text "${command_help}")
    string(APPEND commands ".SS ${name}\n${text}")
  endforeach()
endif()

escaped(name "${NAME}")
set(page ".TH ${title} 1 \"\" \"voskelin ${VERSION}\" \"User Commands\"\n.SH NAME\n${name} \\- ${summary}\n")
string(APPEND page ".SH SYNOPSIS\n${forms}.SH DESCRIPTION\n${description}${commands}")

# The other programs of the launcher; a page never refers to itself.
set(others "")
foreach(program IN ITEMS voskelin-launcher voskelin-ctl voskelin-release)
  if(NOT program STREQUAL NAME)
    escaped(program "${program}")
    list(APPEND others "${program}(1)")
  endif()
endforeach()
list(JOIN others ", " others)
string(APPEND page ".SH SEE ALSO\n${others}\n")
file(WRITE "${OUT}" "${page}")
