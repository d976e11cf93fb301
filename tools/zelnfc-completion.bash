# Bash completion of zelnfc (tools/zelnfc_cli.cpp): its options, its
# subcommands and what each of them takes. Installed as
# share/bash-completion/completions/zelnfc, where bash-completion loads it
# the first time zelnfc is completed. tests/check_tool_docs.sh keeps the
# lists in step with `zelnfc --help`.

# File names starting with $1 for COMPREPLY, each with the prefix $2; $3
# "json" keeps only *.json files (and the directories, to go on into).
_zelnfc_files()
{
    local cur=$1 prefix=$2 only=${3-} name
    local -a names
    if [[ $only == json ]]; then
        mapfile -t names < <(compgen -f -X '!*.json' -- "$cur"; compgen -d -- "$cur")
    else
        mapfile -t names < <(compgen -f -- "$cur")
    fi
    for name in "${names[@]}"; do COMPREPLY+=("$prefix$name"); done
    # Readline then quotes the names and ends a directory's with / (compopt
    # works only while bash is completing).
    compopt -o filenames 2>/dev/null || true
}

_zelnfc()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local subcommands="get-vendor-param set-vendor-param ioctl jcop-update-required
        ls-update-required reset-ese set-ese-update-state set-transit-config version hash
        dump list describe trace-summary trace-merge trace-view monitor help"
    local options="--instance --wait --json --version --help --"
    local states="IDLE JCOP_UPDATE_IN_PROGRESS JCOP_UPDATE_DONE LS_UPDATE_IN_PROGRESS
        LS_UPDATE_DONE UPDATE_FAILED"
    COMPREPLY=()

    # ioctl's @FILE. Bash splits a word at @ (it is in COMP_WORDBREAKS):
    # "@req" comes as the words "@" and "req", and only "req" is replaced,
    # so the names offered go without the @. Where @ does not split words,
    # the word completed starts with it and so do the names.
    local at_prefix='' at_file=0
    local last=$((COMP_CWORD - 1))
    if [[ $cur == @ ]]; then
        cur='' at_file=1
    elif ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == @ ]]; then
        at_file=1 last=$((COMP_CWORD - 2))
    elif [[ $cur == @* ]]; then
        cur=${cur#@} at_prefix=@ at_file=1
    fi

    # The words before the one completed (and before its @).
    local -a words=("${COMP_WORDS[@]:1:last}")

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
    # The value of --instance or --wait: nothing to offer.
    ((k > n)) && return 0
    if ((k == n)); then
        if [[ $cur == -* ]] && ((!ended)); then
            mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
        fi
        return 0
    fi

    # The subcommand's arguments; a -- right after it ends its options.
    local subcommand=${words[k]}
    local -a args=("${words[@]:k+1}")
    [[ ${args[0]-} == -- ]] && args=("${args[@]:1}")
    local position=$((${#args[@]} + 1))

    case $subcommand in
        help)
            ((position == 1)) && mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
            ;;
        set-ese-update-state)
            ((position == 1)) && mapfile -t COMPREPLY < <(compgen -W "$states" -- "$cur")
            ;;
        ioctl)
            # DATA: hex bytes, @FILE or - for standard input.
            ((position == 2 && at_file)) && _zelnfc_files "$cur" "$at_prefix"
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
    return 0
}

complete -F _zelnfc zelnfc
