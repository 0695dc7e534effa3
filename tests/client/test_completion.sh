#!/usr/bin/env bash
# The bash completion of zolvix offers the right words at each position.
set -u
source "$1"
fail=0
check() {  # expected words, then the command line (the last word is completed)
    local expected="$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _zolvix
    if [[ "${COMPREPLY[*]}" != "$expected" ]]; then
        echo "completing '$*': got '${COMPREPLY[*]}', expected '$expected'" >&2
        fail=1
    fi
}
check "refresh read regs reg reset" zolvix re
check "--no-refresh" zolvix list --n
check "--quiet" zolvix --q
check "--server" zolvix --se
check "--halt --help" zolvix --probe 0 reset --
check "--halt --help" zolvix --server h:1 reset -
check "pc psp" zolvix reg p
check "--verify" zolvix write 0x0 --v
check "--seconds --freq -o --help" zolvix trace -
check "" zolvix --timeout ""
check "--skip-unchanged" zolvix load --sk
check "--reset-run" zolvix flash --re
check "--chip --help" zolvix erase -
check "--time-limit" zolvix run --ti
check "--channel" zolvix rtt --elf a.elf --ch
check "attach" zolvix at
exit $fail
