# cmake --build BUILD --target uninstall: removes what `cmake --install
# BUILD` put in place, as install_manifest.txt lists it (the files, with
# DESTDIR as the install had it), then the directories the install made
# for vullink alone (share/doc/vullink and those under it) once they are
# empty. Directories that others share (bin, share/man/man1) stay.
# MANIFEST is the build's install_manifest.txt.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "vullink: no ${MANIFEST}: nothing was installed from this build (cmake --install)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(directories "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "vullink: cannot remove ${file}")
    endif()
  else()
    message(STATUS "Not there: ${file}")
  endif()
  # Every directory from the file up to share/doc/vullink.
  get_filename_component(directory "${file}" DIRECTORY)
  if(directory MATCHES "^(.*/share/doc/vullink)(/|$)")
    set(top "${CMAKE_MATCH_1}")
    while(NOT directory STREQUAL top)
      list(APPEND directories "${directory}")
      get_filename_component(directory "${directory}" DIRECTORY)
    endwhile()
    list(APPEND directories "${top}")
  endif()
endforeach()
# Deepest first.
list(REMOVE_DUPLICATES directories)
list(SORT directories ORDER DESCENDING)
foreach(directory IN LISTS directories)
  file(GLOB left "${directory}/*" "${directory}/.*")
  if(IS_DIRECTORY "${directory}" AND left STREQUAL "")
    message(STATUS "Removing: ${directory}/")
    file(REMOVE_RECURSE "${directory}")  # empty, as just seen
  elseif(IS_DIRECTORY "${directory}")
    message(STATUS "Kept, not empty: ${directory}/")
  endif()
endforeach()
