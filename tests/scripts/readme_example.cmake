# The C host shown in the README's Quick start is examples/host.c, word for word.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```c\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the README's C host differs from ${EXAMPLE}")
endif()
