# Shared by scripts/test and scripts/fuzz: `timed NAME COMMAND...` runs the command and, when SONVERA_TIMES
# names a file, appends "NAME<tab>wall<tab>user<tab>system" seconds to it (the CPU of every process the
# command waited for), which scripts/ci-breakdown reads. The command's status is kept.
timed() {
    local name=$1
    shift
    if [ -z "${SONVERA_TIMES:-}" ]; then
        "$@"
        return
    fi
    local TIMEFORMAT="$name"$'\t%R\t%U\t%S'
    # Timed in a subshell, whose children are the command's processes alone: the calling shell's count
    # would also take in a job running beside the command (the suites' builds beside CTest) that ends
    # while the command runs.
    ( { time "$@" 2>&3; } 3>&2 2>>"$SONVERA_TIMES" )
}
