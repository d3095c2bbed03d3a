#!/usr/bin/env bash
# Sources the bash completion given as $1 and calls its function on command lines, in a
# scratch directory, checking the replies. Prints each failure; exits 1 if there was one.
set -u
script=$1
source "$script" || exit 1
complete -p vondralith >/dev/null || { echo "no completion registered for vondralith"; exit 1; }

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir site sub
touch pages.zip Manual.ZIP notes.txt sub/inner.zip sub/inner.txt

failures=0
# check WANT WORD...: completes the last WORD of "vondralith WORD..." and compares the
# sorted replies, joined by blanks, with WANT.
check() {
    local want=$1 got
    shift
    COMP_WORDS=(vondralith "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _vondralith
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
    if [[ $got != "$want" ]]; then
        printf 'vondralith %s: got "%s", want "%s"\n' "$*" "$got" "$want"
        failures=$((failures + 1))
    fi
}

check "-d -h -header -help -p -t" ""
check "-d -h -header -help -p -t" -
check "-h -header -help" -h
check "" -d site -t ""
# -d: directories and ZIP archives, in every form of the option.
check "Manual.ZIP pages.zip site sub" -d ""
check "site sub" --d s
check "sub/inner.zip" -d sub/
check "Manual.ZIP pages.zip site sub" -d = ""
check "site sub" -d = s
check "Manual.ZIP pages.zip site sub" -d =
check "-d=site -d=sub" -d=s
check "-d=pages.zip" -p 80 -d=p
# -header: header names, ready for their value.
check "Cache-Control:" -header Cac
check "-header=X-Content-Type-Options: -header=X-Frame-Options:" -header=X
check "X-Frame-Options:" -d site -header X-F
# -p: service names, when the system has them; -t: nothing.
if getent services http/tcp >/dev/null 2>&1 || grep -q '^http[[:space:]]' /etc/services 2>/dev/null; then
    # names WORD...: the replies for "vondralith WORD..." include https, in whatever form.
    names() {
        COMP_WORDS=(vondralith "$@") COMP_CWORD=$# COMPREPLY=()
        _vondralith
        if [[ " ${COMPREPLY[*]} " != *" https "* && " ${COMPREPLY[*]} " != *" -p=https "* ]]; then
            echo "vondralith $*: no https among ${#COMPREPLY[@]} replies"
            failures=$((failures + 1))
        fi
    }
    names -p ""
    names -p = ht
    names -p=ht
fi
check "" -t ""
check "" -t 1

exit $((failures > 0))
