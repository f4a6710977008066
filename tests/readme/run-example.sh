#!/bin/sh
# Runs one of the README's examples from the README's own code blocks, so that what it shows is
# what is checked. A block that a check takes follows a line "<!-- checked: NAME -->" and is
# written out as the file NAME.
#   run-example.sh ci-job README BUILD_DIR WORK_DIR    the CI job, twice
#   run-example.sh golden-job README BUILD_DIR WORK_DIR  the golden job: its second session differs
#   run-example.sh install README BUILD_DIR WORK_DIR   the install and the program built against it
# BUILD_DIR is a build of this tree whose programs and install stand in for the README's
# build/default. Meant to run inside cmake/netns-exec; the CI job broadcasts to 255.255.255.255, so
# it is skipped (status 77) where no private network namespace could be made.
set -eu
example=$1
readme=$2
build=$3
work=$4

fail() {
    echo "run-example.sh: $*" >&2
    exit 1
}

# Writes the block that follows "<!-- checked: NAME -->" to the file NAME.
extract() {
    awk -v marker="<!-- checked: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }
    ' "$readme" >"$1"
    [ -s "$1" ] || fail "no block marked $1 in $readme"
}

# Runs `sh SCRIPT` with its output kept in SCRIPT.out, shown when it fails.
run() {
    if ! sh "$1" >"$1.out" 2>&1; then
        cat "$1.out"
        fail "$1, as the README shows it, failed in $PWD"
    fi
}

# Writes out the CI job NAME.sh and sets up what it needs: the programs on the PATH, and its
# temporary folder in ours, so that nothing is left in /tmp. The jobs broadcast, so they run only in
# a private network namespace.
job() {
    if [ -n "${QUORVANE_NO_NETNS:-}" ]; then
        echo "no private network namespace: the $1 job would broadcast on the machine's network"
        exit 77
    fi
    extract "$1.sh"
    PATH="$build/apps/dac-emulator:$build/apps/dac-client:$PATH"
    export TMPDIR="$work"
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
case "$example" in
ci-job)
    job ci-job
    # Twice: each run must stand on its own, recording its one session.
    for attempt in first second; do
        run ci-job.sh
        reports=$(grep -c '^{$' ci-job.sh.out || true)
        [ "$reports" -eq 1 ] || fail "the $attempt run printed $reports reports, not 1"
        cat ci-job.sh.out
    done
    ;;
golden-job)
    job golden-job
    run golden-job.sh
    cat golden-job.sh.out
    grep -q '^Session 1 matches golden/' golden-job.sh.out || fail "the first session did not match its golden"
    grep -q '^Session 2 differs from golden/' golden-job.sh.out || fail "the second session was not found to differ"
    grep -q '^dac-emulator exit status: 3$' golden-job.sh.out || fail "the job's status was not 3"
    python3 -c 'import sys, xml.etree.ElementTree as tree; cases = tree.parse(sys.argv[1]).getroot().iter("testcase"); failed = [len(case.findall("failure")) for case in cases]; sys.exit(failed != [0, 1])' "$(ls -d "$work"/tmp.*/junit.xml)" \
        || fail "junit.xml does not hold one passing and one failing test case"
    ;;
install)
    # $HOME is where the README installs to.
    export HOME="$work"
    cmake --install "$build" --prefix "$HOME/quorvane" >/dev/null
    mkdir my_show_tests
    cd my_show_tests
    for block in CMakeLists.txt main.cpp build-with-cmake.sh build-with-pkg-config.sh run.sh; do
        extract "$block"
    done
    for build_script in build-with-cmake.sh build-with-pkg-config.sh; do
        rm -rf build
        run "$build_script"
        run run.sh
        cat run.sh.out
    done
    ;;
*)
    fail "unknown example '$example'"
    ;;
esac
