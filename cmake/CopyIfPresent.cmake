# Copies SOURCE to DESTINATION when SOURCE exists, and removes a stale copy when it does
# not. Run at every build, so a file fetched after configuring is still picked up.
if(EXISTS "${SOURCE}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}" ONLY_IF_DIFFERENT)
  file(CHMOD "${DESTINATION}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
elseif(EXISTS "${DESTINATION}")
  file(REMOVE "${DESTINATION}")
endif()
