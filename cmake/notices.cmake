# Writes the notices of the shared libraries that libkavrin.so links (its
cmake_minimum_required(VERSION 3.25)
# NEEDED entries), installed as share/doc/kavrin/THIRD-PARTY-NOTICES: for
# each, the copyright file of the Debian package that installed it here
# (/usr/share/doc/PACKAGE/copyright). Run at build time, after the link:
#   cmake -DLIB=libkavrin.so -DOUT=THIRD-PARTY-NOTICES -DOBJDUMP=objdump -P notices.cmake
foreach(var LIB OUT OBJDUMP)
  if(NOT ${var})
    message(FATAL_ERROR "notices.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "notices.cmake: ${OBJDUMP} -p ${LIB} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${dump}")
list(TRANSFORM needed REPLACE "NEEDED +" "")

# Where the loader finds each one.
execute_process(COMMAND ldd ${LIB} OUTPUT_VARIABLE resolved ERROR_QUIET)
find_program(DPKG_QUERY dpkg-query)

# The package that installed a file ("name" or "name:arch"): dpkg knows some files by their /usr
# path, others (on merged-/usr systems) by the older one without /usr.
function(owner_of path out)
  set(${out} "" PARENT_SCOPE)
  if(NOT DPKG_QUERY)
    return()
  endif()
  file(REAL_PATH ${path} real)
  set(candidates ${path} ${real})
  foreach(p ${path} ${real})
    if(p MATCHES "^/usr(/.*)$")
      list(APPEND candidates ${CMAKE_MATCH_1})
    else()
      list(APPEND candidates /usr${p})
    endif()
  endforeach()
  foreach(p ${candidates})
    execute_process(COMMAND ${DPKG_QUERY} -S ${p} OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    # "package:arch: path" for a package of several architectures.
    if(status EQUAL 0 AND owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(packages "")
set(unknown "")
foreach(soname ${needed})
  string(REPLACE "+" "\\+" pattern "${soname}")
  string(REPLACE "." "\\." pattern "${pattern}")
  # "soname => path (address)", or "path (address)" for the loader itself.
  set(path "")
  if(resolved MATCHES "(^|\n)[ \t]*${pattern} => (/[^ \n]+)")
    set(path ${CMAKE_MATCH_2})
  elseif(resolved MATCHES "(^|\n)[ \t]*(/[^ \n]*/${pattern}) ")
    set(path ${CMAKE_MATCH_2})
  endif()
  set(package "")
  if(path)
    owner_of(${path} package)
  endif()
  string(REGEX REPLACE ":.*" "" name "${package}")
  if(package AND EXISTS /usr/share/doc/${name}/copyright)
    if(NOT package IN_LIST packages)
      list(APPEND packages ${package})
    endif()
    list(APPEND libs_${package} ${soname})
  else()
    list(APPEND unknown ${soname})
  endif()
endforeach()

string(CONCAT text
  "libkavrin.so links the shared libraries below. Each section is the copyright\n"
  "file of the Debian package that installed the library on the machine that built\n"
  "this copy (/usr/share/doc/PACKAGE/copyright); the licence texts it names under\n"
  "/usr/share/common-licenses are in Debian's base-files package.\n"
  "\n"
  "jbig2dec is under the GNU Affero General Public License 3.0 or later\n"
  "(AGPL-3.0-or-later): a build distributed with it comes under the terms of the\n"
  "AGPL too.\n")
foreach(package ${packages})
  execute_process(COMMAND ${DPKG_QUERY} -W --showformat=\${Version} ${package} OUTPUT_VARIABLE version ERROR_QUIET)
  list(JOIN libs_${package} ", " libs)
  string(REGEX REPLACE ":.*" "" name "${package}")
  file(READ /usr/share/doc/${name}/copyright copyright)
  string(APPEND text "\n\n==== ${name} ${version} (${libs}) ====\n\n${copyright}")
endforeach()
if(unknown)
  list(JOIN unknown ", " libs)
  string(APPEND text "\n\n==== ${libs} ====\n\n"
    "No Debian package of this machine installed these; their own copyright notices apply.\n")
endif()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
