# bash completion for vondralith(1).
#
# The options take one dash (two work too) and their value either as the next word or
# after "=": "-d DIR", "-d=DIR". -d completes directories and ZIP archives, -p service
# names, -header the names of headers commonly added to every response; -t takes seconds.

_vondralith_headers=(
    Access-Control-Allow-Origin
    Cache-Control
    Content-Security-Policy
    Cross-Origin-Opener-Policy
    Cross-Origin-Resource-Policy
    Permissions-Policy
    Referrer-Policy
    Strict-Transport-Security
    X-Content-Type-Options
    X-Frame-Options
)

# Prints the TCP service names the system knows, one a line.
_vondralith_services() {
    { getent services 2>/dev/null || cat /etc/services 2>/dev/null; } |
        awk '$1 !~ /^#/ && $2 ~ /\/tcp$/ { print $1 }'
}

# Prints the name of option word $1 without its dashes when the option takes a value.
_vondralith_option() {
    case $1 in
    -d | --d | -p | --p | -t | --t | -header | --header) printf '%s\n' "${1##*-}" ;;
    *) return 1 ;;
    esac
}

# Fills COMPREPLY with the values of option $1 that begin with $2.
_vondralith_value() {
    local cur=$2 IFS=$'\n'
    case $1 in
    d)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur")
            $(compgen -f -X '!*.[Zz][Ii][Pp]' -- "$cur"))
        ;;
    p)
        COMPREPLY=($(compgen -W "$(_vondralith_services)" -- "$cur"))
        ;;
    header)
        compopt -o nospace 2>/dev/null
        COMPREPLY=($(compgen -W "${_vondralith_headers[*]/%/:}" -- "$cur"))
        ;;
    esac
}

_vondralith() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev= before= name i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    ((COMP_CWORD > 1)) && before=${COMP_WORDS[COMP_CWORD - 2]}
    COMPREPLY=()

    # "-d=DIR" as one word, when "=" does not break words: the replies keep "-d=".
    if [[ $cur == -*=* ]] && name=$(_vondralith_option "${cur%%=*}"); then
        _vondralith_value "$name" "${cur#*=}"
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${cur%%=*}=${COMPREPLY[i]}
        done
        return
    fi
    # "-d=DIR" as the three words "-d", "=" and "DIR", when "=" breaks words (bash's
    # default), or "-d" "=" with the cursor after the "=".
    if [[ $cur == = ]]; then
        before=$prev prev=$cur cur=
    fi
    if [[ $prev == = ]] && name=$(_vondralith_option "$before"); then
        _vondralith_value "$name" "$cur"
        return
    fi
    # "-d DIR".
    if name=$(_vondralith_option "$prev"); then
        _vondralith_value "$name" "$cur"
        return
    fi
    if [[ -z $cur || $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-d -p -t -header -h -help" -- "$cur"))
    fi
}

complete -F _vondralith vondralith
