# Writes the manual page qxgif(1) from the help texts of a built qxgif: the
# main help, then each command's, verbatim. Run as a script:
#   cmake -DQXGIF=path/to/qxgif -DOUTPUT=qxgif.1 -DVERSION=1.2.3 -P manpage.cmake
# The command list is read from the main help, so a new command is in the
# page without a change here.
function(qx_help out)
  execute_process(COMMAND ${QXGIF} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "qxgif ${ARGN} failed: ${failed}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text for roff's no-fill mode: backslashes escaped, and a line that starts
# with a control character kept from being read as a request.
function(qx_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

qx_help(main --help)
string(FIND "${main}" "\n\n" synopsisEnd)
string(SUBSTRING "${main}" 0 ${synopsisEnd} synopsis)
math(EXPR rest "${synopsisEnd} + 2")
string(SUBSTRING "${main}" ${rest} -1 description)
qx_roff(synopsis "${synopsis}")
qx_roff(description "${description}")

set(page ".TH QXGIF 1 \"\" \"qxgif ${VERSION}\" \"User Commands\"
.SH NAME
qxgif \\- read and write GIF images through the Qx9GifD plug-in
.SH SYNOPSIS
.nf
${synopsis}
.fi
.SH DESCRIPTION
.nf
${description}
.fi
.SH COMMANDS
")
string(REGEX MATCH "Commands:\n(  [a-z]+ [^\n]*\n)+" listing "${main}")
string(REGEX MATCHALL "\n  [a-z]+ " names "${listing}")
foreach(name ${names})
  string(STRIP "${name}" name)
  qx_help(help ${name} --help)
  qx_roff(help "${help}")
  string(APPEND page ".SS ${name}\n.nf\n${help}\n.fi\n")
endforeach()
string(APPEND page ".SH SEE ALSO
The README of the source tree, and the headers qx/gif_plugin.h, qx/comlib.h and qx/platform.h
for hosts of the plug-in.
")
file(WRITE ${OUTPUT} "${page}")
