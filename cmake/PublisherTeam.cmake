# The publisher's Apple team identifier (VELANTO_MAC_TEAM_ID): the packaged macOS program installs
# only an update whose bundle a Developer ID Application certificate of this team signed.

# velanto_mac_team_error(<out> <system name> <packaged> <team id>): why the configuration cannot
# go on, or empty. A team identifier is ten capital letters and digits, as Apple shows it; the
# macOS packaging build cannot go without one.
function(velanto_mac_team_error out system packaged team)
  set(error "")
  if(NOT team STREQUAL "" AND NOT team MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
    set(error "VELANTO_MAC_TEAM_ID '${team}' is not an Apple team identifier (ten capital letters and digits)")
  elseif(system STREQUAL "Darwin" AND packaged AND team STREQUAL "")
    set(error "The macOS packaging build needs the publisher's Apple team identifier, which "
              "updates must be signed by: -DVELANTO_MAC_TEAM_ID=<team> (docs/packaging.md)")
  endif()
  string(JOIN "" error ${error})
  set(${out} "${error}" PARENT_SCOPE)
endfunction()
