# bash completion for tarvex
_tarvex() {
    local cur prev command
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    command="${COMP_WORDS[1]}"

    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "send batch test serve probe typelib --help --version -V" -- "$cur"))
        return
    fi

    # Values that name files, folders, variables or accounts.
    case "$prev" in
        --body-file | --password-file | --config | --trust-file | --token-file | --journal)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --folder)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --files)
            # A "*"-separated list: complete the entry after the last "*".
            local head="" entry="$cur"
            if [[ "$cur" == *"*"* ]]; then
                head="${cur%\**}*"
                entry="${cur##*\*}"
            fi
            COMPREPLY=($(compgen -f -P "$head" -- "$entry"))
            return
            ;;
        --password-env | --token-env)
            COMPREPLY=($(compgen -v -- "$cur"))
            return
            ;;
        --tls)
            COMPREPLY=($(compgen -W "auto starttls implicit off" -- "$cur"))
            return
            ;;
        --account)
            local config="${XDG_CONFIG_HOME:-$HOME/.config}/tarvex/config" i
            for ((i = 1; i < COMP_CWORD; i++)); do
                [[ "${COMP_WORDS[i]}" == --config ]] && config="${COMP_WORDS[i+1]}"
            done
            [[ -r "$config" ]] && COMPREPLY=($(compgen -W \
                "$(sed -n 's/^[[:space:]]*\[account[[:space:]]\+\(.*\)\][[:space:]]*$/\1/p' "$config")" \
                -- "$cur"))
            return
            ;;
        --charset)
            COMPREPLY=($(compgen -W "auto iso-8859-1 utf-8" -- "$cur"))
            return
            ;;
        --server | --port | --from | --from-name | --to | --to-name | --user | --subject | \
            --body | --timeout | --max-request-bytes | --fixed-date | --id-seed | --connections)
            return
            ;;
    esac

    local options="--help"
    case "$command" in
        send)
            options="--help --server --port --from --from-name --to --to-name --user
                --password-env --password-file --bypass-password --tls --no-verify --trust-file
                --allow-plain-auth
                --token-env --token-file --html --subject --body --body-file --files --verbose
                --skip-missing --json --dry-run --config --account --timeout --charset"
            ;;
        batch)
            options="--help --connections --journal --server --port --from --user --password-env
                --password-file --tls --no-verify --trust-file --allow-plain-auth --token-env
                --token-file --config --account --timeout"
            ;;
        test)
            options="--help --folder --server --html --subject --body --body-file --files
                --charset --skip-missing --fixed-date --id-seed"
            ;;
        serve)
            options="--help --max-request-bytes"
            ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -o filenames -F _tarvex tarvex
