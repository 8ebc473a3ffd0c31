# cmake -DIN=file -DOUT=file -DNAME=symbol -P embed_text.cmake
# Writes OUT defining `const char NAME[]` holding the bytes of IN unchanged.
file(READ "${IN}" text)
string(FIND "${text}" ")TKTAMREL_EMBED\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${IN} holds the embedding delimiter")
endif()
file(WRITE "${OUT}" "const char ${NAME}[] = R\"TKTAMREL_EMBED(${text})TKTAMREL_EMBED\";\n")
