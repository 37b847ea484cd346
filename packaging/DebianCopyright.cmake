# kadex_debian_copyright(OUTPUT LICENSE NOTICE...)
# Writes the Debian package's copyright file in Debian's machine-readable
# format: kadex's own licence (Expat, the text of LICENSE), then one
# paragraph for each bundled third-party library, whose licence is its
# notice file in full (licence texts, version and where its source comes
# from). A notice is named after its file: notices/<name>.txt.

# The text as the body of a field: every line indented by one space, an
# empty line written as " .".
function(_kadex_copyright_body text out)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  # Page breaks (licence texts have them) would end the field.
  string(ASCII 12 form_feed)
  string(REPLACE "${form_feed}" "" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
  # Twice: the first pass skips the line after each one it replaced.
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()

function(kadex_debian_copyright output license)
  file(READ ${license} license_text)
  # The Expat text without its title and copyright line, which have fields
  # of their own.
  string(REGEX REPLACE "^MIT License\n+Copyright \\(c\\) ([^\n]*)\n+" "" expat_text "${license_text}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license_text}")
  set(kadex_copyright "${CMAKE_MATCH_1}")
  _kadex_copyright_body("${expat_text}" expat_body)

  set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
  string(APPEND text "Upstream-Name: kadex\n\n")
  string(APPEND text "Files: *\nCopyright: ${kadex_copyright}\nLicense: Expat\n\n")

  set(licences "")
  foreach(notice ${ARGN})
    get_filename_component(name ${notice} NAME_WLE)
    file(READ ${notice} notice_text)
    _kadex_copyright_body("${notice_text}" notice_body)
    string(APPEND text "Files: third_party/${name}/*\n"
      "Copyright: the authors of ${name}, as its notice tells\n"
      "License: ${name}-notice\n"
      "Comment: ${name} is built into kadex's plugins. Its notice follows in\n"
      " full as the licence ${name}-notice: the licence texts, the version, and\n"
      " the Debian source package it is built from.\n\n")
    string(APPEND licences "License: ${name}-notice\n${notice_body}\n\n")
  endforeach()

  string(APPEND text "License: Expat\n${expat_body}\n")
  if(licences)
    string(REGEX REPLACE "\n+$" "\n" licences "${licences}")
    string(APPEND text "\n${licences}")
  endif()
  file(WRITE ${output} "${text}")
endfunction()
