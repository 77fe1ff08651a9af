# Run by cpack once the files to pack are staged (CPACK_PRE_BUILD_SCRIPTS):
# every file and directory there newer than SOURCE_DATE_EPOCH gets that
# time, so that the .tar.gz and the .zip, whose generators store the times
# as they find them, hold the same bytes whenever and wherever they are made.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS "${CPACK_TEMPORARY_DIRECTORY}")
  find_program(VULLINK_TOUCH touch)
  find_program(VULLINK_FIND find)
  if(VULLINK_TOUCH AND VULLINK_FIND)
    execute_process(COMMAND ${VULLINK_FIND} "${CPACK_TEMPORARY_DIRECTORY}" -newermt "@$ENV{SOURCE_DATE_EPOCH}"
        -exec ${VULLINK_TOUCH} -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
