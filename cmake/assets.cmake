# The built-in content: the start page is compressed with brotli when the program
# is built, its inline-script digests are taken from the page as stored, and
# both go into a generated C++ source together with the window icon.

find_program(VAXO_BROTLI brotli REQUIRED)

# The host goes into the start page as script text: keep it a plain host name.
if(NOT VAXO_SERVICE_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "VAXO_SERVICE_HOST must be a plain host name, got '${VAXO_SERVICE_HOST}'")
endif()

set(VAXO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VAXO_GENERATED_DIR})

# Rewritten only when the value changes, so a new host rebuilds the page.
file(CONFIGURE OUTPUT ${VAXO_GENERATED_DIR}/service_origin.txt
     CONTENT "https://${VAXO_SERVICE_HOST}")

set(VAXO_EMBEDDED_PAGES ${CMAKE_SOURCE_DIR}/assets/index.html)
set(VAXO_WINDOW_ICON ${CMAKE_SOURCE_DIR}/assets/icon.png)
set(VAXO_EMBEDDED_SOURCE ${VAXO_GENERATED_DIR}/embedded_assets_data.cpp)

add_custom_command(
  OUTPUT ${VAXO_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND}
          -DBROTLI=${VAXO_BROTLI}
          -DASSET_ROOT=${CMAKE_SOURCE_DIR}/assets
          "-DPAGES=${VAXO_EMBEDDED_PAGES}"
          -DICON=${VAXO_WINDOW_ICON}
          -DORIGIN_FILE=${VAXO_GENERATED_DIR}/service_origin.txt
          -DWORK_DIR=${VAXO_GENERATED_DIR}/assets
          -DOUTPUT=${VAXO_EMBEDDED_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${VAXO_EMBEDDED_PAGES} ${VAXO_WINDOW_ICON}
          ${VAXO_GENERATED_DIR}/service_origin.txt
          ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding the built-in pages and the window icon"
  VERBATIM)

list(APPEND VAXO_GENERATED_SOURCES ${VAXO_EMBEDDED_SOURCE})
