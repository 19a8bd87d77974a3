# Shared by scripts/test and scripts/fuzz: `timed NAME COMMAND...` runs the command and, when SONVERA_TIMES
# names a file, appends "NAME<tab>wall<tab>user<tab>system" seconds to it (the CPU of every process the
# command waited for), which scripts/ci-breakdown reads. When SONVERA_CPUS names a file too, it appends
# "NAME<tab>busy<tab>idle": the seconds the CPUs the run may use were busy and idle meanwhile, whoever
# used them (the servers and page processes a test leaves to others to reap count only there). The
# command's status is kept.
timed() {
    local name=$1
    shift
    if [ -z "${SONVERA_TIMES:-}" ]; then
        "$@"
        return
    fi
    local TIMEFORMAT="$name"$'\t%R\t%U\t%S' before="" status=0
    local cpu_seconds
    cpu_seconds="$(dirname "${BASH_SOURCE[0]}")/cpu_seconds.py"
    if [ -n "${SONVERA_CPUS:-}" ]; then
        before=$(python3 "$cpu_seconds") || before=""
    fi
    # Timed in a subshell, whose children are the command's processes alone: the calling shell's count
    # would also take in a job running beside the command (the suites' builds beside CTest) that ends
    # while the command runs.
    ( { time "$@" 2>&3; } 3>&2 2>>"$SONVERA_TIMES" ) || status=$?
    if [ -n "$before" ]; then
        local after
        after=$(python3 "$cpu_seconds") &&
            awk -v name="$name" -v before="$before" -v after="$after" 'BEGIN {
                split(before, b, " "); split(after, a, " ")
                printf "%s\t%.2f\t%.2f\n", name, a[1] - b[1], a[2] - b[2] }' >>"$SONVERA_CPUS" || true
    fi
    return "$status"
}
