# Copies the dashboard page's directory beside the programs (the server finds
# it from its executable's path). The directory may not exist yet in a fresh
# checkout: the target is then created empty.
file(MAKE_DIRECTORY "${DST}")
if(EXISTS "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()
