# SPDX-License-Identifier: MIT
# bash completion for tarvik(1): the commands, their options, and the
# target specifiers and endpoint ids that the service manager knows.

# The tool itself, as typed, with the --address of the line being completed,
# asked briefly: a completion must not hang when no service answers.
_tarvik_ask() {
    local tool=${COMP_WORDS[0]} i
    local -a address=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == --address ]]; then
            address=(--address "${COMP_WORDS[i + 1]}")
        fi
    done
    "$tool" "${address[@]}" --timeout 2 "$@" 2>/dev/null
}

_tarvik() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="send listen endpoints self ready is-running is-installed app-path launch specifiers"
    local globals="--app-id --address --timeout --json --help --version"
    COMPREPLY=()

    # The command, and how many arguments of its own came before this word.
    local i command="" positionals=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --)
            # The application's own arguments: plain file names.
            [[ $command == launch ]] && COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --app-id | --address | --timeout | --file | --to | --prefix | --count | --app | --specifier | --cmd-line)
            ((i++))
            ;;
        -*) ;;
        *)
            if [[ -z $command ]]; then command=${COMP_WORDS[i]}; else ((positionals++)); fi
            ;;
        esac
    done

    case $prev in
    --file)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --to)
        COMPREPLY=($(compgen -W "$(_tarvik_ask endpoints | cut -f1)" -- "$cur"))
        return
        ;;
    --specifier)
        COMPREPLY=($(compgen -W "$(_tarvik_ask specifiers)" -- "$cur"))
        return
        ;;
    --app-id | --address | --timeout | --prefix | --count | --app | --cmd-line)
        return
        ;;
    esac

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands $globals" -- "$cur"))
        return
    fi

    local options="--timeout --json --help"
    case $command in
    send) options="--file --to $options" ;;
    listen) options="--prefix --count $options" ;;
    endpoints) options="--app --specifier $options" ;;
    launch) options="--focus --cmd-line $options" ;;
    self | ready | specifiers | is-running | is-installed | app-path) ;;
    *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # The target specifier of the requests.
    case $command in
    is-running | is-installed | app-path | launch)
        ((positionals == 0)) && COMPREPLY=($(compgen -W "$(_tarvik_ask specifiers)" -- "$cur"))
        ;;
    esac
}

complete -F _tarvik tarvik
