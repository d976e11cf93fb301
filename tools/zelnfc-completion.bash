# Bash completion of zelnfc (tools/zelnfc_cli.cpp): its options, its
# subcommands and what each of them takes. Installed as
# share/bash-completion/completions/zelnfc, where bash-completion loads it
# the first time zelnfc is completed. tests/check_tool_docs.sh keeps the
# lists in step with `zelnfc --help`.

# File names starting with $1 for COMPREPLY, each with the prefix $2; $3
# "json" keeps only *.json files (and the directories, to go on into).
_zelnfc_files()
{
    local cur=$1 prefix=$2 only=${3-} name directory=0
    local -a names
    if [[ $only == json ]]; then
        mapfile -t names < <(compgen -f -X '!*.json' -- "$cur"; compgen -d -- "$cur")
    else
        mapfile -t names < <(compgen -f -- "$cur")
    fi
    for name in "${names[@]}"; do
        # Readline's quoting of file names would quote a prefix too ("\@req",
        # no @FILE to the next completion), and it looks for a directory
        # under the name with its prefix: with a prefix, the names are quoted
        # here and a directory's / is ours, with no space after it.
        if [[ $prefix ]]; then
            [[ -d $name ]] && name+=/ directory=1
            printf -v name %q "$name"
        fi
        COMPREPLY+=("$prefix$name")
    done
    # Without one, readline quotes the names and ends a directory's with /
    # (compopt works only while bash is completing).
    if [[ ! $prefix ]]; then
        compopt -o filenames 2>/dev/null || true
    elif ((directory)); then
        compopt -o nospace 2>/dev/null || true
    fi
}

# The words of the command line up to the one completed, as the shell splits
# them, into the array words. Bash splits COMP_WORDS at every character of
# COMP_WORDBREAKS, @ among them: "@req" comes as the words "@" and "req". An
# @ is joined back here to the words it touches in the line, for zelnfc
# alone; COMP_WORDBREAKS stays as it is, since every other command's
# completion shares it.
_zelnfc_words()
{
    local line=$COMP_LINE word rest i glued
    words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        rest=${line#"${line%%[!$' \t\n']*}"}
        # Nothing between this word and the one before it in the line. A
        # word not found where it should be (the line holds what COMP_WORDS
        # does not) joins nothing.
        glued=0
        if [[ $rest == "$word"* ]]; then
            ((i > 0 && ${#rest} == ${#line})) && glued=1
            line=${rest:${#word}}
        fi
        if ((glued)) && [[ $word == @ || ${COMP_WORDS[i - 1]} == @ ]]; then
            words[-1]+=$word
        else
            words+=("$word")
        fi
    done
}

# The instances in the registry directory, for --instance: each one's whole
# name, and its last part (the short name zelnfc also takes), as zelnfc's own
# listing gives them.
_zelnfc_instances()
{
    local name
    command zelnfc --json list 2>/dev/null |
        grep -o '"instance":"[^"]*"' | sed 's/^"instance":"//; s/"$//' |
        while IFS= read -r name; do
            printf '%s\n' "$name"
            [[ $name == */* ]] && printf '%s\n' "${name##*/}"
        done
}

# The value of the option before cur (words[n - 1], in _zelnfc's words):
# the registered instances for --instance, nothing for --wait.
_zelnfc_option_value()
{
    [[ ${words[n - 1]} == --instance ]] || return 0
    local IFS=$'\n'
    mapfile -t COMPREPLY < <(compgen -W "$(_zelnfc_instances)" -- "$cur")
}

_zelnfc()
{
    local subcommands="get-vendor-param set-vendor-param ioctl jcop-update-required
        ls-update-required reset-ese set-ese-update-state set-transit-config version hash
        dump list describe trace-summary trace-merge trace-view monitor help"
    local options="--instance --wait --json --version --help --"
    local states="IDLE JCOP_UPDATE_IN_PROGRESS JCOP_UPDATE_DONE LS_UPDATE_IN_PROGRESS
        LS_UPDATE_DONE UPDATE_FAILED"
    COMPREPLY=()

    # The words between zelnfc and the one completed, and that one, cur, as
    # the shell will pass them to zelnfc.
    local -a words
    _zelnfc_words
    local cur=${words[-1]}
    unset 'words[-1]'
    words=("${words[@]:1}")
    # Readline replaces only the end of cur, $2: what follows the last
    # character of COMP_WORDBREAKS in it. It keeps an @ there, though, as
    # the start of what it replaces: "@req" is replaced as a whole, whether
    # or not @ splits words, so the names offered for ioctl's @FILE start
    # with the @ too. What comes before $2 in cur is taken off the names
    # offered, at the end.
    local replaced=${2-$cur} kept=''
    [[ $cur == *"$replaced" ]] && kept=${cur%"$replaced"}

    # The options, up to the subcommand.
    local n=${#words[@]} k=0 ended=0
    while ((k < n)); do
        case ${words[k]} in
            --instance | --wait) ((k += 2)) ;;
            --) ((k += 1, ended = 1)); break ;;
            -*) ((k += 1)) ;;
            *) break ;;
        esac
    done
    # The value of --instance: the registered instances; of --wait: nothing.
    if ((k > n)); then
        _zelnfc_option_value
        return 0
    fi
    if ((k == n)); then
        if [[ $cur == -* ]] && ((!ended)); then
            mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
        fi
        return 0
    fi

    # The subcommand's arguments, without the options that may follow it up
    # to a -- (--instance and --wait with their values, --json).
    local subcommand=${words[k]}
    local -a args=()
    local i=$((k + 1))
    while ((i < n)); do
        case ${words[i]} in
            --) ((ended = 1, i += 1)); break ;;
            --instance | --wait) ((i += 2)) ;;
            --json) ((i += 1)) ;;
            *) args+=("${words[i]}"); ((i += 1)) ;;
        esac
    done
    # The value of an option after the subcommand.
    if ((i > n)); then
        _zelnfc_option_value
        return 0
    fi
    ((i < n)) && args+=("${words[@]:i}")
    local position=$((${#args[@]} + 1))
    # An option where the subcommand's arguments go: the ones that may
    # follow it.
    if [[ $cur == --* ]] && ((!ended)); then
        local after="--instance --wait --json"
        [[ $subcommand == monitor ]] && after+=" --from-start"
        mapfile -t COMPREPLY < <(compgen -W "$after" -- "$cur")
        return 0
    fi

    case $subcommand in
        help)
            ((position == 1)) && mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
            ;;
        set-ese-update-state)
            ((position == 1)) && mapfile -t COMPREPLY < <(compgen -W "$states" -- "$cur")
            ;;
        ioctl)
            # DATA: hex bytes, @FILE or - for standard input.
            ((position == 2)) && [[ $cur == @* ]] && _zelnfc_files "${cur#@}" @
            ;;
        trace-summary)
            _zelnfc_files "$cur" "" json
            ;;
        trace-merge | trace-view)
            # OUT (or OUT.html), then the trace files.
            if ((position == 1)); then
                _zelnfc_files "$cur" ""
            else
                _zelnfc_files "$cur" "" json
            fi
            ;;
        monitor)
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--from-start" -- "$cur")
            else
                _zelnfc_files "$cur" ""
            fi
            ;;
    esac
    if [[ $kept ]]; then
        local i
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$kept"}; done
    fi
    return 0
}

complete -F _zelnfc zelnfc
