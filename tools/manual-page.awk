# Prints the manual page for one platform from doc/vullink.1, in which the
# text that differs between Linux and Windows stands in blocks
#   .\" {linux ... .\" }     and     .\" {windows ... .\" }
# that do not nest; all else is shared, so the two manuals cannot drift.
#
#   awk -v platform=linux|windows -f tools/manual-page.awk doc/vullink.1
function fail(message) {
  printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
  failed = 1
  exit 1
}
BEGIN {
  if (platform != "linux" && platform != "windows") {
    printf "manual-page.awk: platform is \"%s\", not linux or windows\n", platform > "/dev/stderr"
    failed = 1
    exit 1
  }
}
/^\.\\" \{/ {
  if (block != "") fail("a block opened inside the " block " block")
  block = substr($0, 6)
  if (block != "linux" && block != "windows") fail("a block for \"" block "\"")
  next
}
/^\.\\" \}$/ {
  if (block == "") fail("a block closed that was not opened")
  block = ""
  next
}
block == "" || block == platform { print }
END {
  if (!failed && block != "") fail("the " block " block is not closed")
}
