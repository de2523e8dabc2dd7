# bash completion for tarvex
_tarvex() {
    local cur prev command
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    command="${COMP_WORDS[1]}"

    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "send batch test serve probe typelib sendmail queue --help --version -V" -- "$cur"))
        return
    fi

    # Values that name files, folders, variables or accounts.
    case "$prev" in
        --body-file | --password-file | --config | --trust-file | --token-file | --text-file | \
            --attach | --inline | --journal)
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
        --auth)
            COMPREPLY=($(compgen -W "auto scram-sha-256 scram-sha-1 plain login cram-md5 xoauth2 oauthbearer" -- "$cur"))
            return
            ;;
        --token-command)
            COMPREPLY=($(compgen -c -- "$cur"))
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
        --return-content)
            COMPREPLY=($(compgen -W "full headers" -- "$cur"))
            return
            ;;
        --server | --port | --from | --from-name | --to | --to-name | --user | --subject | \
            --body | --timeout | --max-request-bytes | --fixed-date | --id-seed | --cc | --bcc | \
            --reply-to | --header | --envelope-from | --connections | --notify | --envelope-id)
            return
            ;;
    esac

    local options="--help"
    case "$command" in
        send)
            options="--help --server --port --from --from-name --to --to-name --user
                --password-env --password-file --bypass-password --tls --no-verify --trust-file
                --allow-plain-auth
                --token-env --token-file --token-command --auth --html --subject --body --body-file
                --files --verbose
                --skip-missing --json --dry-run --config --account --timeout --charset --queue
                --cc --bcc --reply-to --envelope-from --header --text-file --attach --inline
                --log --syslog --verbose=time --notify --return-content --envelope-id"
            ;;
        batch)
            options="--help --connections --journal --server --port --from --user --password-env
                --password-file --tls --no-verify --trust-file --allow-plain-auth --token-env
                --token-file --token-command --auth --config --account --timeout"
            ;;
        test)
            options="--help --folder --server --html --subject --body --body-file --files
                --charset --skip-missing --fixed-date --id-seed --header --text-file --attach
                --inline"
            ;;
        serve)
            options="--help --max-request-bytes"
            ;;
        queue)
            options="list run remove --json --due --account"
            ;;
        sendmail)
            options="--help --account --queue -t -i -f -r -F -N -v -bm -bp -q -C"
            ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -o filenames -F _tarvex tarvex
