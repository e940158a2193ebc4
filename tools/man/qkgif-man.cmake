# Writes the manual page qkgif.1 from the tool's own --help texts, so that
# the page says what the tool it is installed with says:
#
#   cmake -DTOOL=path/to/qkgif -DOUTPUT=qkgif.1 -P qkgif-man.cmake
#
# `qkgif --help` gives the name, the version, the list of commands and what
# holds for all of them; `qkgif COMMAND --help` each command's usage line,
# its description and its options.  A help text is made of paragraphs of
# plain lines, indented lines kept as they are (examples, lists), and an
# "options:" list whose entries start with two spaces and a dash, their
# text beside them or on the lines below, indented.
cmake_minimum_required(VERSION 3.25)

if(NOT TOOL OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DTOOL=qkgif -DOUTPUT=qkgif.1 -P qkgif-man.cmake")
endif()

# The help text of `qkgif ARGS...` in out; a failure or an empty text stops.
function(qkgif_help out)
  execute_process(COMMAND "${TOOL}" ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "qkgif ${ARGN} failed (${status}): ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff reads it verbatim: a backslash is \e, a dash \- (a minus, as
# options are spelled), and a line that starts with a dot or an apostrophe
# starts with \& so that it is no request.
function(qkgif_roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  string(REPLACE "\n." "\n\\&." text "${text}")
  string(REPLACE "\n'" "\n\\&'" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An option's spelling with its dashes in bold and its value in italics:
# "-o, --output OUT" gives \fB\-o\fR, \fB\-\-output\fR \fIOUT\fR.
function(qkgif_roff_option out spelling)
  set(result "")
  string(REPLACE " " ";" words "${spelling}")
  set(separator "")
  foreach(word IN LISTS words)
    set(comma "")
    if(word MATCHES "^(.*),$")
      set(word "${CMAKE_MATCH_1}")
      set(comma ",")
    endif()
    qkgif_roff_text(word "${word}")
    if(word MATCHES "^\\\\-")
      string(APPEND result "${separator}\\fB${word}\\fR${comma}")
    else()
      string(APPEND result "${separator}\\fI${word}\\fR${comma}")
    endif()
    set(separator " ")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Splits text into its lines, each one a variable line_N, and their count
# in line_count (lines may hold semicolons and brackets, which a CMake list
# would not keep).
function(qkgif_split_lines text)
  set(rest "${text}")
  set(count 0)
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" at)
    if(at EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${at} line)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${rest}" ${at} -1 rest)
    endif()
    set(line_${count} "${line}" PARENT_SCOPE)
    math(EXPR count "${count} + 1")
  endwhile()
  set(line_count ${count} PARENT_SCOPE)
endfunction()

# The roff of a command's help after its usage line: paragraphs, the lines
# kept as they are, and the options as tagged paragraphs.
function(qkgif_roff_body out text)
  qkgif_split_lines("${text}")
  set(roff "")
  set(mode "") # "" between blocks, text in a paragraph, kept in kept lines, options, option in an option's text
  set(index 0)
  while(index LESS line_count)
    set(line "${line_${index}}")
    math(EXPR index "${index} + 1")
    if(mode STREQUAL "kept" AND NOT line MATCHES "^ ")
      string(APPEND roff ".fi\n.RE\n")
      set(mode "")
    endif()
    if(line STREQUAL "")
      if(mode STREQUAL "text")
        set(mode "")
      endif()
      continue()
    endif()
    if(line STREQUAL "options:")
      string(APPEND roff ".PP\nOptions:\n")
      set(mode "options")
    elseif(mode MATCHES "^option" AND line MATCHES "^  (-[^ ].*)$")
      # A new option: its spelling, then two spaces or more and its text.
      set(entry "${CMAKE_MATCH_1}")
      set(spelling "${entry}")
      set(help "")
      if(entry MATCHES "^([^ ]+( [^ ]+)*)  +(.*)$")
        set(spelling "${CMAKE_MATCH_1}")
        set(help "${CMAKE_MATCH_3}")
      endif()
      qkgif_roff_option(spelling "${spelling}")
      string(APPEND roff ".TP\n${spelling}\n")
      if(NOT help STREQUAL "")
        qkgif_roff_text(help "${help}")
        string(APPEND roff "${help}\n")
      endif()
      set(mode "option")
    elseif(mode STREQUAL "option" AND line MATCHES "^ +(.*)$")
      qkgif_roff_text(help "${CMAKE_MATCH_1}")
      string(APPEND roff "${help}\n")
    elseif(line MATCHES "^ ")
      if(NOT mode STREQUAL "kept")
        string(APPEND roff ".RS 4\n.nf\n")
        set(mode "kept")
      endif()
      if(line MATCHES "^  ")
        string(SUBSTRING "${line}" 2 -1 line)
      endif()
      qkgif_roff_text(line "${line}")
      string(APPEND roff "${line}\n")
    else()
      if(NOT mode STREQUAL "text")
        string(APPEND roff ".PP\n")
        set(mode "text")
      endif()
      qkgif_roff_text(line "${line}")
      string(APPEND roff "${line}\n")
    endif()
  endwhile()
  if(mode STREQUAL "kept")
    string(APPEND roff ".fi\n.RE\n")
  endif()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

qkgif_help(overview --help)
qkgif_split_lines("${overview}")
if(NOT line_0 MATCHES "^([^ ]+) ([^:]+): (.+)$")
  message(FATAL_ERROR "qkgif --help starts with '${line_0}', not 'qkgif VERSION: WHAT'")
endif()
set(name "${CMAKE_MATCH_1}")
string(TOUPPER "${name}" page_title)
set(version "${CMAKE_MATCH_2}")
qkgif_roff_text(what "${CMAKE_MATCH_3}")

# The overview: the commands between "commands:" and the next blank line,
# and what follows them, which holds for every command.
set(commands "")
set(command_list "")
set(after "")
set(mode "")
set(index 1)
while(index LESS line_count)
  set(line "${line_${index}}")
  math(EXPR index "${index} + 1")
  if(line STREQUAL "commands:")
    set(mode "commands")
  elseif(mode STREQUAL "commands" AND line MATCHES "^  ([a-z0-9-]+)([^:]*): (.*)$")
    list(APPEND commands "${CMAKE_MATCH_1}")
    qkgif_roff_text(command_name "${CMAKE_MATCH_1}")
    qkgif_roff_text(arguments "${CMAKE_MATCH_2}")
    qkgif_roff_text(summary "${CMAKE_MATCH_3}")
    string(APPEND command_list ".TP\n\\fB${command_name}\\fR${arguments}\n${summary}\n")
  elseif(mode STREQUAL "commands" AND line STREQUAL "")
    set(mode "after")
  elseif(mode STREQUAL "after")
    string(APPEND after "${line}\n")
  endif()
endwhile()
if(commands STREQUAL "")
  message(FATAL_ERROR "qkgif --help lists no commands")
endif()
qkgif_roff_body(general "${after}")

set(synopsis "")
set(sections "")
foreach(command IN LISTS commands)
  qkgif_help(help ${command} --help)
  string(FIND "${help}" "\n" at)
  string(SUBSTRING "${help}" 0 ${at} usage)
  if(NOT usage MATCHES "^usage: (.+)$")
    message(FATAL_ERROR "qkgif ${command} --help starts with '${usage}', not 'usage: ...'")
  endif()
  qkgif_roff_text(usage "${CMAKE_MATCH_1}")
  string(SUBSTRING "${help}" ${at} -1 body)
  qkgif_roff_body(body "${body}")
  string(APPEND synopsis "${usage}\n")
  qkgif_roff_text(title "${command}")
  string(APPEND sections ".SS ${title}\n.B ${usage}\n${body}")
endforeach()

file(WRITE "${OUTPUT}" ".\\\" The manual page of the qkgif tool, made from its --help texts.
.TH ${page_title} 1 \"\" \"${name} ${version}\" \"User Commands\"
.SH NAME
${name} \\- ${what}
.SH SYNOPSIS
.nf
${synopsis}.fi
.SH DESCRIPTION
.B ${name}
reads, writes, inspects and makes GIF files, one command at a time:
${command_list}${general}.SH COMMANDS
${sections}.SH SEE ALSO
.BR gifsicle (1),
.BR ffmpeg (1)
")
