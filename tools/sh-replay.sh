#!/usr/bin/env bash
# Replays every shell command that the documents (README.md, DEVELOPERS.md,
# doc/write-back.md) and the manual page show, as tools/cmd-replay.sh does
# for cmd.exe, and fails unless each works as typed and prints what the text
# shows after it. Commands are the indented blocks of the documents and the
# "$ " lines of the manual's EXAMPLES (whose following lines, like
# README.md's block of six lines after its first command, are what the
# command before prints: all of a user's output, the last lines of a
# developer's), and every `span` of the documents and quoted command of the
# page that starts with a command. Each is run as the table in mode_of says:
#   dev       in the checkout (build commands, tools/, ctest), which must not
#             change a tracked file or gain an untracked one;
#   root      likewise, needs root (an install under /usr/local, dpkg -i);
#   uninstall likewise, and it must leave nothing of vullink under
#             /usr/local (the install is made again for the commands after);
#   user      as a user of the installed tool: in a fresh home holding a
#             copy of the sample installation as ~/vul (VUL is set to it, as
#             "Using it" says) and copies of a sample backup under the names
#             the texts use;
#   archive   the same, inside the release archive unpacked in that home;
#   packages  apt-get install: the packages named must be installed;
#   ci        run by .ci/run exactly as shown (checked), not once more here
#             (the README's test command's configure step is, so that the
#             tree holds the tests again after the program-only build);
#   ci-tail   the part after .ci/run, run here (checking out/ against sums);
#   windows   cmd.exe or PowerShell, not a POSIX shell (cmd-replay.sh);
#   name      a command named in the prose, not one to type.
# Placeholders stand for the user's own: REPOSITORY (this checkout),
# VERSION (the release files the user commands name are in the fresh home), /path/to/vul and /path/to/installation (~/vul), NAME (a test),
# /path/to/the/release/ (out/).
#
#   tools/sh-replay.sh [BUILD]   (default build; as root, after the rest of CI)
#
# With VULLINK_SH_REPLAY_LIST=1 it lists each command with its mode instead.
#
# Needs root: everything runs in a mount namespace of its own, with a fresh
# /usr/local, where the README's install puts the program and the examples
# the manual names; the Debian package is installed and removed again. Needs
# the builds of CI: BUILD, build-pkg, build-static (its archive), build-win
# and out/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() { echo "sh-replay: $*" >&2; exit 1; }

[ -z "${VULLINK_SH_REPLAYING:-}" ] || fail "started by one of the commands it replays"
[ "$(id -u)" = 0 ] || fail "needs root: it installs into /usr/local in a mount namespace of its own, and dpkg -i"
# Where no mount namespace may be made (a chroot or container without the
# right to mount), the real /usr/local is used, if no vullink is there yet:
# the README's uninstall then takes the install away again, and that it
# leaves nothing is checked as in the namespace.
in_place=0
if [ "${VULLINK_SH_REPLAY_INSIDE:-}" != 1 ] && unshare -m --propagation private mount -t tmpfs tmpfs /usr/local 2>/dev/null; then
  exec env VULLINK_SH_REPLAY_INSIDE=1 unshare -m --propagation private \
    bash -c 'mount -t tmpfs tmpfs /usr/local && exec bash "$0" "$@"' "$0" "$@"
elif [ "${VULLINK_SH_REPLAY_INSIDE:-}" != 1 ]; then
  left=$(find /usr/local -name '*vullink*' 2>/dev/null)
  [ -z "$left" ] || fail "no mount namespace here (unshare -m is refused), and /usr/local already holds vullink, which the
README's install would overwrite: take it away first (cmake --build build --target uninstall, README.md, Uninstalling):
$left"
  echo "sh-replay: no mount namespace here (unshare -m is refused): the install goes to /usr/local itself, and is removed again" >&2
  in_place=1
fi

export VULLINK_SH_REPLAYING=1
checkout=$PWD
page=$build/doc/vullink.1
[ -f "$page" ] || fail "no $page: build $build first"
documents=(README.md DEVELOPERS.md doc/write-back.md)
version=$(sed -n 's/^project(vullink VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# The README's test command, which .ci/run reads from README.md itself.
readme_test=$(awk '/^Run the whole test suite/ { found = 1 } found && /^    [^ ]/ { sub(/^    /, ""); print; exit }' README.md)

# mode_of TEXT: how a command is replayed (see above).
mode_of() {
  case $1 in
    'set '* | 'setx '* | '$env:'* | '.\'* | 'for %'* | 'vullink.exe '*) echo windows ;;
    'apt-get install PACKAGE=VERSION') echo name ;;
    'apt-get install '*) echo packages ;;
    *'cmake --install build --prefix /usr/local' | *'dpkg -i build-pkg/'* | 'dpkg -r vullink') echo root ;;
    'cmake --build build --target uninstall') echo uninstall ;;
    'bash .ci/run && '*) echo ci-tail ;;
    *' && ctest --test-dir build --output-on-failure '* | 'tools/reproducible-check.sh '* | \
      'tools/windows-e2e.sh '* | 'tools/package-check.sh '* | 'tools/release-check.sh '* | 'tools/sh-replay.sh '*) echo ci ;;
    'git archive' | 'cpack -G ZIP' | './build/vullink' | 'dpkg -i' | 'tools/build-info.sh OUT BUILD...' | \
      'tools/hardening-check.sh FILE...') echo name ;;
    'cmake '* | 'ctest '* | 'cpack '* | 'build/'* | 'tools/'* | 'git log '*) echo dev ;;
    './vullink' | 'man ./vullink.1' | *'cp vullink '*) echo archive ;;
    *) echo user ;;
  esac
}
# Whether a span is a command at all: its first word, after any VAR=value,
# is a program or a path to one, or it is VAR=value alone.
is_command() {
  local first
  first=$(sed -E 's/^([A-Za-z_][A-Za-z0-9_]*=[^ ]* +)*//' <<<"$1")
  [[ $1 =~ ^[A-Z_]+=[^\ ]*$ ]] && return 0
  [[ $first == ./* ]] && return 0
  [[ $first == *' '* ]] || return 1
  case ${first%% *} in
    vullink | vullink.exe | cp | chmod | strings | dpkg | for | export | cmake | cpack | ctest | bash | apt-get | \
      git | tar | mkdir | rm | man | ls | echo | set | setx | sha256sum | ulimit | ./* | build/* | tools/* | '.\'* | \
      '$env:'*) return 0 ;;
  esac
  return 1
}

# What the texts show, one line each: "B\tWHERE\tTEXT" a command of a block
# (a session), "O\tWHERE\tTEXT" a line the last block command prints, "S" a
# new session, "C\tWHERE\tTEXT" a span.
readme_items() {
  awk '
    function flush_paragraph(   text, span) {
      text = paragraph
      while (match(text, /`[^`]+`/)) {
        span = substr(text, RSTART + 1, RLENGTH - 2)
        gsub(/ +/, " ", span)
        printf "C\t%s:%d\t%s\n", start_file, start, span
        text = substr(text, RSTART + RLENGTH)
      }
      paragraph = ""
    }
    # A document starts as after a blank line.
    FNR == 1 { flush_paragraph(); blank = 1; in_block = 0 }
    /^    [ ]*[^ ]/ && (blank || in_block) {
      flush_paragraph()
      line = $0; sub(/^ +/, "", line)
      if (!in_block) { in_block = 1; output = (line ~ /^\[vul\]/); if (!output) print "S" }
      printf "%s\t%s:%d\t%s\n", output ? "O" : "B", FILENAME, FNR, line
      blank = 0
      next
    }
    /^ *$/ { flush_paragraph(); blank = 1; in_block = 0; next }
    {
      in_block = 0; blank = 0
      if (paragraph == "") { start = FNR; start_file = FILENAME }
      paragraph = paragraph " " $0
    }
    END { flush_paragraph() }' "${documents[@]}"
}
manual_items() {
  awk -v where="$page" '
    function plain(text) {
      gsub(/\\-/, "-", text); gsub(/\\\(aq/, "\047", text); gsub(/\\\(dq/, "\"", text)
      gsub(/\\\(ti/, "~", text); gsub(/\\ /, " ", text); gsub(/\\e/, "\\", text); gsub(/\\&/, "", text)
      return text
    }
    /^\.SH / { examples = ($0 == ".SH EXAMPLES"); shown = 0; next }
    examples && (/^\.EX$/ || /^\.nf$/) { shown = 1; print "S"; next }
    examples && (/^\.EE$/ || /^\.fi$/) { shown = 0; next }
    examples && shown {
      line = plain($0)
      if (line ~ /^\$ /) printf "B\t%s:%d\t%s\n", where, NR, substr(line, 3)
      else printf "O\t%s:%d\t%s\n", where, NR, line
      next
    }
    /^\.(B|BR|RB|BI|IR|RI) / {
      text = $0
      while (match(text, /"([^"]|"")*"/)) {
        span = substr(text, RSTART + 1, RLENGTH - 2); gsub(/""/, "\"", span)
        printf "C\t%s:%d\t%s\n", where, NR, plain(span)
        text = substr(text, RSTART + RLENGTH)
      }
    }' "$page"
}

# The items to run, by mode; every command-like span goes through the table.
declare -a dev_cmds=() dev_where=() dev_outs=() user_sessions=()
session_file() { printf '%s/session.%03d' "$work" "$1"; }
work=$(mktemp -d)
# The Debian package that the README's command installs is removed again,
# unless it was installed before.
# Without a mount namespace, the install under /usr/local is taken away too.
package_before=0
! dpkg -s vullink >/dev/null 2>&1 || package_before=1
cleanup() {
  [ "$package_before" = 1 ] || dpkg -r vullink >/dev/null 2>&1 || true
  [ "$in_place" = 0 ] || cmake --build "$build" --target uninstall >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
sessions=0 counted_windows=0 counted_ci=0 counted_names=0 counted_packages=0
current=""
add_to_session() {  # KIND WHERE TEXT into the current user session
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$(session_file "$current")"
}
new_session() { sessions=$((sessions + 1)); current=$sessions; : >"$(session_file "$current")"; }
last_block_mode="" block_session=""
while IFS=$'\t' read -r kind where text; do
  case $kind in
    S) last_block_mode="" ; new_session; block_session=$current ;;
    O)
      case $last_block_mode in
        user | archive) printf 'O\t%s\t%s\n' "$where" "$text" >>"$(session_file "$block_session")" ;;
        dev) last=$((${#dev_outs[@]} - 1)) && dev_outs[last]+="${dev_outs[last]:+$'\n'}$text" ;;
        *) fail "$where: shows what a ${last_block_mode:-no} command prints; only a user's and a developer's are compared" ;;
      esac
      ;;
    B | C)
      [ "$kind" = B ] || is_command "$text" || continue
      mode=$(mode_of "$text")
      [ -z "${VULLINK_SH_REPLAY_LIST:-}" ] || printf '%-8s %-28s %s\n' "$mode" "$where" "$text"
      if [ "$kind" = C ] && { [ "$mode" = user ] || [ "$mode" = archive ]; }; then
        new_session
        [ "$mode" = user ] || printf 'W\tarchive\n' >>"$(session_file "$current")"
      fi
      case $mode in
        user | archive) add_to_session B "$where" "$text" ;;
        dev | root | uninstall) dev_cmds+=("$text") dev_where+=("$where") dev_outs+=("") ;;
        ci)
          [ "$text" = "$readme_test" ] || grep -qF -- "$text" .ci/run || fail "$where: \"$text\" is said to run in CI, but .ci/run does not run it"
          [ "$text" != "$readme_test" ] || dev_cmds+=("${text%% && *}") dev_where+=("$where") dev_outs+=("")
          counted_ci=$((counted_ci + 1))
          ;;
        ci-tail) dev_cmds+=("${text#bash .ci/run && }") dev_where+=("$where") dev_outs+=("") ;;
        packages)
          for package in ${text#apt-get install }; do
            dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed' ||
              fail "$where: \"$text\" names $package, which is not installed here"
          done
          counted_packages=$((counted_packages + 1))
          ;;
        windows) counted_windows=$((counted_windows + 1)) ;;
        name) counted_names=$((counted_names + 1)) ;;
      esac
      [ "$kind" = B ] && last_block_mode=$mode
      ;;
  esac
done < <(readme_items; manual_items)
[ -z "${VULLINK_SH_REPLAY_LIST:-}" ] || exit 0

# placeholders TEXT: the command with the user's own things in place.
placeholders() {
  local text=$1
  text=${text//REPOSITORY/$checkout}
  text=${text//VERSION/$version}
  text=${text//\/path\/to\/installation/\~\/vul}
  text=${text//\/path\/to\/vul/\~\/vul}
  text=${text//\/path\/to\/the\/release\//$checkout/out/}
  text=${text//-R NAME/-R manual_page_awk}
  printf '%s' "$text"
}

# The developer's commands, in the checkout, in the order the texts give.
before=$(git status --porcelain --untracked-files=all)
for i in "${!dev_cmds[@]}"; do
  command=$(placeholders "${dev_cmds[$i]}")
  log=$work/dev.log
  if ! bash -c "$command" >"$log" 2>"$log.err"; then
    fail "${dev_where[$i]}: \"$command\" failed:
$(tail -n 30 "$log" "$log.err")"
  fi
  if [ -n "${dev_outs[$i]}" ]; then
    shown=$(wc -l <<<"${dev_outs[$i]}")
    [ "$(tail -n "$shown" "$log")" = "${dev_outs[$i]}" ] || fail "${dev_where[$i]}: \"$command\" ended with
$(tail -n "$shown" "$log")
where the text shows
${dev_outs[$i]}"
  fi
  if [ "$(mode_of "${dev_cmds[$i]}")" = uninstall ]; then
    left=$(find /usr/local -name '*vullink*')
    [ -z "$left" ] || fail "${dev_where[$i]}: \"$command\" left under /usr/local:
$left"
    cmake --install "$build" --prefix /usr/local >/dev/null
  fi
done
after=$(git status --porcelain --untracked-files=all)
[ "$after" = "$before" ] || fail "the commands changed the checkout:
$(diff <(echo "$before") <(echo "$after") | grep '^[<>]')"
[ -x /usr/local/bin/vullink ] || fail "no command installed /usr/local/bin/vullink"
archive=build-static/vullink-$version-Linux-x86_64.tar.gz
[ -f "$archive" ] || fail "no command made $archive"

# The user's: a fresh home with ~/vul, the backups the texts name and the
# release archive unpacked. Each block is one shell session; a marker after
# each command, on a line of its own even where the output does not end its
# last line, keeps the command's status for the next ("echo $?").
home=$work/home
mkdir -p "$home"
tar -xzf "$archive" -C "$home"
cp -R sample "$home/vul"
for name in my.92b mycalc.92b mybackup.92b "my backup.92b"; do cp sample/backup-1.12.92b "$home/$name"; done
cp "build-static/vullink-$version-Source.tar.gz" "$archive" build-pkg/vullink_"$version"_*.deb "$home/"
squeeze() { sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
user_commands=0
for ((s = 1; s <= sessions; s++)); do
  file=$(session_file "$s")
  [ -s "$file" ] || continue
  declare -a cmds=() wheres=() outs=()
  dir=$home
  while IFS=$'\t' read -r kind where text; do
    if [ "$kind" = W ]; then
      dir=$home/vullink-$version-Linux-x86_64
    elif [ "$kind" = B ]; then
      cmds+=("$(placeholders "$text")") wheres+=("$where") outs+=("")
    else
      last=$((${#outs[@]} - 1))
      outs[last]+="${outs[last]:+$'\n'}$text"
    fi
  done <"$file"
  script='echo @@@0'$'\n'
  for i in "${!cmds[@]}"; do
    script+="${cmds[$i]}"$'\n''__status=$?; printf "\\n@@@%s %s\\n" '$((i + 1))' $__status; (exit $__status)'$'\n'
  done
  printed=$(cd "$dir" && env -i HOME="$home" PATH="$home/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin" \
    VUL="$home/vul" LANG=C.UTF-8 MANPAGER=cat MANWIDTH=80 TERM=dumb bash -c "$script" 2>&1 </dev/null || true)
  for i in "${!cmds[@]}"; do
    line=$(grep -m1 "^@@@$((i + 1)) [0-9]*$" <<<"$printed") ||
      fail "${wheres[$i]}: the session ended before \"${cmds[$i]}\" was done:
$printed"
    status=${line##* }
    got=$(awk -v from="@@@$i" -v to="@@@$((i + 1)) " '
      index($0, to) == 1 { exit } on { print } $0 == from || index($0, from " ") == 1 { on = 1 }' <<<"$printed")
    if [ -n "${outs[$i]}" ]; then
      [ "$(squeeze <<<"$got")" = "$(squeeze <<<"${outs[$i]}")" ] || fail "${wheres[$i]}: \"${cmds[$i]}\" printed
$got
where the text shows
${outs[$i]}"
    elif [ "$status" != 0 ]; then
      fail "${wheres[$i]}: \"${cmds[$i]}\" ended with status $status:
$got"
    fi
    user_commands=$((user_commands + 1))
  done
  unset cmds wheres outs
done

echo "${documents[*]} and $page: ${#dev_cmds[@]} developer's commands (root's among them) in the checkout," \
  "$user_commands user's commands in a fresh home replayed as shown; $counted_ci run by .ci/run as shown," \
  "$counted_packages package lists installed, $counted_windows for cmd.exe or PowerShell, $counted_names named only"
