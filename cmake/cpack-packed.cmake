# Run by cpack once a package is made, before it is copied out
# (CPACK_POST_BUILD_SCRIPTS). A .deb is an ar archive whose three members
# (debian-binary, control.tar.gz, data.tar.gz) cpack writes as files first,
# so their modes in the archive's headers are what the umask left of 0666.
# Each is set to 100644 here, as dpkg-deb writes them: the package is then
# the same bytes under any umask.
#
# An ar archive: "!<arch>\n", then per member a 60-byte header (name 16,
# time 12, owner 6, group 6, mode 8, size 10, "`\n") and the data, padded
# to an even length.
find_program(VULLINK_DD dd)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  if(NOT VULLINK_DD)
    message(FATAL_ERROR "vullink: dd is missing, so the modes in ${package} would be the umask's")
  endif()
  file(SIZE "${package}" package_size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "vullink: ${package} is not an ar archive")
  endif()
  set(offset 8)
  while(offset LESS package_size)
    math(EXPR header_end "${offset} + 60")
    if(header_end GREATER package_size)
      message(FATAL_ERROR "vullink: ${package} ends inside a member's header at offset ${offset}")
    endif()
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(SUBSTRING "${header}" 58 2 header_magic)
    string(STRIP "${member_size}" member_size)
    if(NOT header_magic STREQUAL "`\n" OR NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "vullink: ${package} has no member header at offset ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND printf "%-8s" 100644
      COMMAND ${VULLINK_DD} "of=${package}" bs=1 "seek=${mode_offset}" conv=notrunc status=none
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${header_end} + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()

# The .tar.gz (the release archive and the source package) and the .zip
# store the owner of each file as cpack found it: the user who built them,
# 0/0 for root and 1000/1000 for another, so two builders' packages would
# differ. A .tar.gz is packed again from its own contents with owner and
# group 0, no names, its entries sorted by name and every time the
# packages' one time stamp (SOURCE_DATE_EPOCH, which cmake/cpack-project
# always sets); in a .zip, each Unix UID/GID field (0x7875: version, then
# the size and bytes of the UID and of the GID) in the local and central
# headers is set to 0 in place, its sizes kept, so nothing else moves.
function(vullink_zero package offset count)
  execute_process(COMMAND head -c ${count} /dev/zero
    COMMAND ${VULLINK_DD} "of=${package}" bs=1 "seek=${offset}" conv=notrunc status=none
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()
# vullink_le(VAR HEX): the little-endian number that HEX spells.
function(vullink_le var hex)
  string(LENGTH "${hex}" length)
  set(swapped "")
  while(length GREATER 0)
    math(EXPR length "${length} - 2")
    string(SUBSTRING "${hex}" ${length} 2 byte)
    string(APPEND swapped "${byte}")
  endwhile()
  math(EXPR value "0x${swapped}0 / 16")
  set(${var} ${value} PARENT_SCOPE)
endfunction()
function(vullink_read_le var package offset size)
  file(READ "${package}" hex OFFSET ${offset} LIMIT ${size} HEX)
  vullink_le(value "${hex}")
  set(${var} ${value} PARENT_SCOPE)
endfunction()
# vullink_zero_owner(PACKAGE OFFSET SIZE): zeroes the UID and GID of the
# 0x7875 subfield in the extra field of SIZE bytes at OFFSET.
function(vullink_zero_owner package offset size)
  math(EXPR end "${offset} + ${size}")
  while(offset LESS end)
    vullink_read_le(id "${package}" ${offset} 2)
    math(EXPR at "${offset} + 2")
    vullink_read_le(data_size "${package}" ${at} 2)
    math(EXPR data "${offset} + 4")
    if(id EQUAL 30837 AND data_size GREATER 0)  # 0x7875
      math(EXPR at "${data} + 1")
      vullink_read_le(uid_size "${package}" ${at} 1)
      math(EXPR at "${at} + 1")
      vullink_zero("${package}" ${at} ${uid_size})
      math(EXPR at "${at} + ${uid_size}")
      vullink_read_le(gid_size "${package}" ${at} 1)
      math(EXPR at "${at} + 1")
      vullink_zero("${package}" ${at} ${gid_size})
      math(EXPR check "${at} + ${gid_size} - ${data}")
      if(NOT check EQUAL data_size)
        message(FATAL_ERROR "vullink: ${package}: a UID/GID field of ${data_size} bytes holds ${check}")
      endif()
    endif()
    math(EXPR offset "${data} + ${data_size}")
  endwhile()
endfunction()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    set(unpacked "${CPACK_TOPLEVEL_DIRECTORY}/vullink-repack")
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    execute_process(COMMAND tar -x -p -f "${package}" -C "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB tops RELATIVE "${unpacked}" "${unpacked}/*")
    list(SORT tops)
    # The top directory, which tar -x made under the umask.
    foreach(top IN LISTS tops)
      if(IS_DIRECTORY "${unpacked}/${top}")
        file(CHMOD "${unpacked}/${top}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
          GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
    execute_process(COMMAND tar -c --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
        "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${unpacked}" ${tops}
      COMMAND gzip -9n
      OUTPUT_FILE "${package}.repacked" COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME "${package}.repacked" "${package}")
    file(REMOVE_RECURSE "${unpacked}")
  elseif(package MATCHES "\\.zip$")
    file(SIZE "${package}" package_size)
    math(EXPR eocd "${package_size} - 22")
    file(READ "${package}" signature OFFSET ${eocd} LIMIT 4 HEX)
    if(NOT signature STREQUAL "504b0506")
      message(FATAL_ERROR "vullink: ${package} does not end with a zip's end of central directory")
    endif()
    math(EXPR at "${eocd} + 10")
    vullink_read_le(entries "${package}" ${at} 2)
    math(EXPR at "${eocd} + 16")
    vullink_read_le(entry "${package}" ${at} 4)
    foreach(n RANGE 1 ${entries})
      file(READ "${package}" signature OFFSET ${entry} LIMIT 4 HEX)
      if(NOT signature STREQUAL "504b0102")
        message(FATAL_ERROR "vullink: ${package} has no central directory entry at offset ${entry}")
      endif()
      math(EXPR at "${entry} + 28")
      vullink_read_le(name_size "${package}" ${at} 2)
      math(EXPR at "${entry} + 30")
      vullink_read_le(extra_size "${package}" ${at} 2)
      math(EXPR at "${entry} + 32")
      vullink_read_le(comment_size "${package}" ${at} 2)
      math(EXPR at "${entry} + 42")
      vullink_read_le(local "${package}" ${at} 4)
      math(EXPR at "${entry} + 46 + ${name_size}")
      vullink_zero_owner("${package}" ${at} ${extra_size})
      file(READ "${package}" signature OFFSET ${local} LIMIT 4 HEX)
      if(NOT signature STREQUAL "504b0304")
        message(FATAL_ERROR "vullink: ${package} has no local header at offset ${local}")
      endif()
      math(EXPR at "${local} + 26")
      vullink_read_le(local_name_size "${package}" ${at} 2)
      math(EXPR at "${local} + 28")
      vullink_read_le(local_extra_size "${package}" ${at} 2)
      math(EXPR at "${local} + 30 + ${local_name_size}")
      vullink_zero_owner("${package}" ${at} ${local_extra_size})
      math(EXPR entry "${entry} + 46 + ${name_size} + ${extra_size} + ${comment_size}")
    endforeach()
  endif()
endforeach()
