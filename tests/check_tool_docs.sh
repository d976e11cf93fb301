#!/bin/bash
# The tools' manual pages (docs/man/) and zelnfc's bash completion
# (tools/zelnfc-completion.bash) against the tools themselves: what their
# --help lists, the environment variables the sources read and the exit codes
# of the client's source.
#
# Usage: check_tool_docs.sh pages|render|completion <source dir> <zelnfc>
#          <zelnfc-service> [emulator and its arguments...]
#   pages       every subcommand and option of each tool's --help, every
#               variable read with getenv and every exit code of the client
#               is an entry of its section of the page
#   render      groff renders the pages without a warning, and man-db reads
#               their NAME lines
#   completion  the completion offers every subcommand and option of
#               `zelnfc --help`, the eSE states of `zelnfc help
#               set-ese-update-state`, and file names where files go
set -eu
mode=$1
source_dir=$2
cli=$3
service=$4
shift 4
# The rest is the emulator that runs this build's programs, if any.
emulator=("$@")

fail() {
  echo "check_tool_docs.sh: $*" >&2
  exit 1
}

client_page=$source_dir/docs/man/zelnfc.1
service_page=$source_dir/docs/man/zelnfc-service.1
completion=$source_dir/tools/zelnfc-completion.bash

command -v groff >/dev/null || fail "groff is missing (tools/ensure-deps.sh installs groff-base)"

help_of() { "${emulator[@]}" "$@"; }

# The first words of the entries of a --help section: the indented lines
# from the line starting with $1 to the next blank line.
help_entries() {
  awk -v start="$1" 'index($0, start) == 1 { on = 1; next }
    on && /^$/ { exit }
    on && /^  [^ ]/ { print $1 }'
}

# The page as plain text on lines too long to break, so that every entry is
# one line; then the entries of its section $2: their tags, at the
# indentation of the section's text, up to the next section.
plain() { groff -man -Tascii -P-cbou -rLL=4000n "$1" 2>/dev/null; }
section_text() {
  plain "$1" | awk -v section="$2" '$0 == section { on = 1; next } on && /^[^ ]/ { exit } on'
}
# An entry (.TP) is a tag at the text's indentation, 7, with its text under
# it at 14, or after it on the same line when the tag is shorter than 7; a
# paragraph's line at 7 has neither.
section_entries() {
  section_text "$1" "$2" | awk -v body="              " '{ line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (line[i] !~ /^       [^ ]/) continue
        if (substr(line[i + 1], 1, 14) == body || substr(line[i], 8, 7) ~ /^[^ ]+ +$/) {
          sub(/^ +/, "", line[i])
          print line[i]
        }
      }
    }'
}

# expect_entries <page> <section> <name>...: each name starts an entry.
expect_entries() {
  page=$1
  section=$2
  shift 2
  entries=$(section_entries "$page" "$section")
  [ -n "$entries" ] || fail "$page: no section $section"
  for name in "$@"; do
    printf '%s\n' "$entries" | grep -Eq -e "^$(printf '%s' "$name" | sed 's/[.[\*^$]/\\&/g')( |,|\$)" ||
      fail "$page: $section has no entry for $name"
  done
}

client_help=$(help_of "$cli" --help)
service_help=$(help_of "$service" --help)
mapfile -t subcommands < <(printf '%s\n' "$client_help" | help_entries "Subcommands:")
mapfile -t client_options < <(printf '%s\n' "$client_help" | help_entries "Options")
mapfile -t service_options < <(printf '%s\n' "$service_help" | help_entries "Options:")
# Nothing is checked against an empty list.
printf '%s\n' "${subcommands[@]}" | grep -qx help || fail "no subcommands in zelnfc --help"
printf '%s\n' "${client_options[@]}" | grep -qx -- --instance || fail "no options in zelnfc --help"
printf '%s\n' "${service_options[@]}" | grep -qx -- --params ||
  fail "no options in zelnfc-service --help"

case $mode in
pages)
  expect_entries "$client_page" SUBCOMMANDS "${subcommands[@]}"
  expect_entries "$client_page" OPTIONS "${client_options[@]}"
  expect_entries "$service_page" OPTIONS "${service_options[@]}"
  # The variables, from the sources' getenv calls and the platform's
  # settings (base/settings.cpp reads each through environmentValue or
  # readOnce), on both pages.
  mapfile -t variables < <(grep -rhoE '(getenv|environmentValue|readOnce)\("[A-Z_]+"' \
    "$source_dir/platform/src" "$source_dir/src" "$source_dir/tools" |
    sed 's/.*("\(.*\)"/\1/' | sort -u)
  for name in ZELNFC_TRACE ZELNFC_SPIN ZELNFC_TRANSPORT ZELNFC_TRANSACTION_LIMIT ZELNFC_REGISTRY_DIR; do
    printf '%s\n' "${variables[@]}" | grep -qx "$name" || fail "no read of $name found in the sources"
  done
  for page in "$client_page" "$service_page"; do
    expect_entries "$page" ENVIRONMENT "${variables[@]}"
    # The registry directory's fallbacks, as registry.cpp makes them.
    # shellcheck disable=SC2016
    for text in '$XDG_RUNTIME_DIR/zelnfc' '/tmp/zelnfc-<uid>'; do
      section_text "$page" ENVIRONMENT | grep -qF -- "$text" || fail "$page: ENVIRONMENT has no $text"
    done
  done
  # The client's exit codes, from its ExitCode enumeration.
  mapfile -t codes < <(sed -n 's/^ *kExit[A-Za-z]* = \([0-9]*\),$/\1/p' \
    "$source_dir/tools/zelnfc_cli.cpp")
  [ "${#codes[@]}" -ge 3 ] || fail "no exit codes found in tools/zelnfc_cli.cpp"
  expect_entries "$client_page" "EXIT STATUS" "${codes[@]}"
  # The service's: what its main returns and what it exits with.
  mapfile -t codes < <({
    sed -n '/^int main(/,/^}/s/.*return \([0-9]*\);.*/\1/p' "$source_dir/tools/zelnfc_service.cpp"
    sed -n 's/.*std::exit(\([0-9]*\)).*/\1/p' "$source_dir/tools/zelnfc_service.cpp"
  } | sort -u)
  [ "${#codes[@]}" -ge 2 ] || fail "no exit codes found in tools/zelnfc_service.cpp"
  expect_entries "$service_page" "EXIT STATUS" "${codes[@]}"
  ;;
render)
  command -v lexgrog >/dev/null || fail "lexgrog is missing (tools/ensure-deps.sh installs man-db)"
  for page in "$client_page" "$service_page"; do
    warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
    name=$(basename "$page" .1)
    # What mandb would index: "<name> - <description>".
    lexgrog "$page" | grep -q "\"$name - ..*\"" || fail "$page: NAME line: $(lexgrog "$page")"
  done
  ;;
completion)
  files=$(mktemp -d)
  trap 'rm -rf "$files"' EXIT
  mkdir "$files/traces"
  touch "$files/request.bin" "$files/request 2.bin" "$files/trace.1.json" "$files/trace.2.json"
  mapfile -t states < <(help_of "$cli" help set-ese-update-state | tr '\n' ' ' |
    sed -n 's/.*a name (\([^)]*\)).*/\1/p' | tr -s ', ' '\n')
  [ "${#states[@]}" -ge 2 ] || fail "no states in zelnfc help set-ese-update-state"
  # One bash runs the completion for each case: the words of a command line
  # (the last is the one completed), "::", then the names COMPREPLY must hold
  # ("!" before a name: must not hold).
  bash -c '
    set -u
    . "$1"
    files=$2
    shift 2
    spec=$(complete -p zelnfc) || { echo "zelnfc has no completion" >&2; exit 1; }
    function=${spec#*-F }
    function=${function%% *}
    failed=0
    # split <line>: COMP_WORDS and COMP_CWORD for a line that ends at the
    # point, and in text the word readline completes ($2 of the function), as
    # bash makes them: words end at blanks, a run of the other characters of
    # COMP_WORDBREAKS is a word of its own, and readline completes what
    # follows the last of them, with the @ when that is one (readline keeps
    # it).
    split() {
      local line=$1 c i word="" kind=""
      COMP_WORDS=()
      for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $c == [[:space:]] ]]; then
          [ -n "$kind" ] && COMP_WORDS+=("$word")
          word="" kind=""
          continue
        fi
        local this=word
        [[ $COMP_WORDBREAKS == *"$c"* ]] && this=break
        if [ -n "$kind" ] && [ "$kind" != "$this" ]; then
          COMP_WORDS+=("$word")
          word=""
        fi
        word+=$c kind=$this
      done
      COMP_WORDS+=("$word")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      text=$line
      for ((i = ${#line} - 1; i >= 0; i--)); do
        c=${line:i:1}
        [[ $COMP_WORDBREAKS == *"$c"* ]] || continue
        text=${line:i+1}
        [ "$c" = @ ] && text=@$text
        break
      done
    }
    # expect <words...> :: <names...>
    expect() {
      local -a line=() names=()
      while [ "$1" != :: ]; do line+=("$1"); shift; done
      shift
      names=("$@")
      COMP_LINE="${line[*]}"
      COMP_POINT=${#COMP_LINE}
      local text breaks=$COMP_WORDBREAKS
      split "$COMP_LINE"
      COMPREPLY=()
      "$function" zelnfc "$text" "${COMP_WORDS[COMP_CWORD - 1]}"
      if [ "$COMP_WORDBREAKS" != "$breaks" ]; then
        echo "zelnfc ${line[*]:1}<TAB> changes COMP_WORDBREAKS" >&2
        failed=1
      fi
      local name offered
      offered=$(printf "%s\n" "${COMPREPLY[@]}")
      for name in "${names[@]}"; do
        if [ "${name#!}" != "$name" ]; then
          ! printf "%s\n" "$offered" | grep -qxF -- "${name#!}" && continue
          echo "zelnfc ${line[*]:1}<TAB> offers ${name#!}" >&2
        else
          printf "%s\n" "$offered" | grep -qxF -- "$name" && continue
          echo "zelnfc ${line[*]:1}<TAB> does not offer $name: ${COMPREPLY[*]}" >&2
        fi
        failed=1
      done
    }
    subcommands=() options=() states=()
    while [ "$1" != :: ]; do subcommands+=("$1"); shift; done
    shift
    while [ "$1" != :: ]; do options+=("$1"); shift; done
    shift
    states=("$@")
    expect zelnfc "" :: "${subcommands[@]}" "!--json"
    expect zelnfc - :: "${options[@]}" "!${subcommands[0]}"
    expect zelnfc --instance test --wait 1 --json "" :: "${subcommands[@]}"
    expect zelnfc -- "" :: "${subcommands[@]}"
    expect zelnfc --instance "" :: "!${subcommands[0]}"
    expect zelnfc help "" :: "${subcommands[@]}"
    expect zelnfc --json set-ese-update-state "" :: "${states[@]}"
    expect zelnfc set-ese-update-state "${states[0]}" "" :: "!${states[0]}"
    expect zelnfc monitor - :: --from-start
    # The options that may follow the subcommand: taken out of its
    # arguments, and offered where an option is asked for.
    expect zelnfc set-ese-update-state --json "" :: "${states[@]}"
    expect zelnfc set-ese-update-state --instance x --wait 1 "" :: "${states[@]}"
    expect zelnfc set-ese-update-state -- --json "" :: "!${states[0]}"
    expect zelnfc list --j :: --json
    expect zelnfc monitor -- :: --instance --wait --json --from-start
    # ioctl DATA: @FILE. Readline replaces the word with its @, so the names
    # keep it, whether bash splits words at the @ (as COMP_WORDBREAKS has it
    # by default) or not (a user may take @ out of COMP_WORDBREAKS).
    breaks=$COMP_WORDBREAKS
    [[ $breaks == *@* ]] || { echo "COMP_WORDBREAKS has no @: $breaks" >&2; exit 1; }
    for COMP_WORDBREAKS in "$breaks" "${breaks//@/}"; do
      expect zelnfc ioctl 3 "@$files/req" :: "@$files/request.bin" "@$files/request\\ 2.bin" \
        "!$files/request.bin"
      expect zelnfc ioctl 3 "@$files/tr" :: "@$files/traces/" "!@$files/request.bin"
      expect zelnfc --instance a@b ioctl 3 "@$files/req" :: "@$files/request.bin"
      expect zelnfc ioctl 3 "$files/req" :: "!$files/request.bin" "!@$files/request.bin"
      expect zelnfc ioctl 3 @ "$files/req" :: "!$files/request.bin" "!@$files/request.bin"
      expect zelnfc ioctl 3 @ "$files/req" "" :: "!$files/request.bin"
    done
    COMP_WORDBREAKS=$breaks
    # Trace files: *.json and the directories; OUT: any name.
    expect zelnfc trace-summary "$files/" :: "$files/trace.1.json" "$files/traces" \
      "!$files/request.bin"
    expect zelnfc trace-view "$files/re" :: "$files/request.bin"
    expect zelnfc trace-merge out.json "$files/" :: "$files/trace.2.json" "!$files/request.bin"
    exit $failed
  ' check "$completion" "$files" "${subcommands[@]}" :: "${client_options[@]}" :: "${states[@]}"
  ;;
*)
  fail "unknown check $mode"
  ;;
esac
