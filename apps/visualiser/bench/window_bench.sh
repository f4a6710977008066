#!/bin/sh
# Measures the visualiser on a virtual X display, where drawing runs on a CPU rasteriser, and
# prints the figures side by side:
#   - its CPU while idle with no client, as a share of one core;
#   - its CPU while a client streams the circle pattern at 100000 points per second, with the
#     instrument panel hidden and then shown (Tab, sent with xdotool), then in the beam view (V)
#     with the panel hidden, beside bare_sdl_lines drawing as many 2-px segments per frame of the
#     same ellipse in one SDL_RenderGeometry call at the same frame rate, each alone on the
#     display, in alternating rounds of the same run;
#   - its CPU in the beam view once the client has gone and the light has faded;
#   - the median time from a data command to its points on screen, against the frame period
#     (visualiser_frame_latency, which explains its method).
#
#   apps/visualiser/bench/window_bench.sh [--rig] [build dir] [seconds] [rounds]
#
# With --rig it measures instead, in alternating rounds, the visualiser with one DAC and one client
# streaming the circle at 100000 points per second, and with four DACs (--dacs 4) and four clients
# streaming it at 25000 each into the four tiles: as many segments a frame in all.
#
# The build dir defaults to build/default and needs the targets visualiser, bare_sdl_lines,
# visualiser_frame_latency and dac-client; each CPU figure is taken over `seconds` (default 5)
# after one second of settling, in `rounds` rounds (default 3), and the medians are compared.
# CPU shares come from utime + stime in /proc/PID/stat (all threads, in clock ticks).
#
# The application announces itself to 255.255.255.255 every second, so the script runs itself in
# a private network namespace whose only interface is loopback, and refuses to go on without one.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mode=one
if [ "${1:-}" = "--rig" ]; then
    mode=rig
    shift
fi
build=$(cd "${1:-$root/build/default}" && pwd)
seconds=${2:-5}
rounds=${3:-3}

if [ -z "${WINDOW_BENCH_IN_NAMESPACE:-}" ]; then
    [ "$mode" = rig ] && set -- --rig || set --
    WINDOW_BENCH_IN_NAMESPACE=1 exec "$root/cmake/netns-exec" "$0" "$@" "$build" "$seconds" "$rounds"
fi
if [ -n "${QUORVANE_NO_NETNS:-}" ]; then
    echo "window_bench: no private network namespace can be made here; not starting the" \
        "visualiser, whose broadcasts would leave this machine" >&2
    exit 1
fi

visualiser=$build/apps/visualiser/visualiser
bare=$build/apps/visualiser/bare_sdl_lines
latency=$build/apps/visualiser/visualiser_frame_latency
client=$build/apps/dac-client/dac-client
for program in "$visualiser" "$bare" "$latency" "$client"; do
    [ -x "$program" ] || { echo "window_bench: $program is not built" >&2; exit 1; }
done
command -v xdotool >/dev/null || { echo "window_bench: xdotool is not installed" >&2; exit 1; }

rate=100000
segments=$((rate / 60))
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
    for pid in $app_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

now_ns() { date +%s%N; }

# utime + stime of every thread of the process, in clock ticks.
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# Prints the share of one core that each given process used over `seconds`, in percent.
cpu_shares() {
    t0=$(now_ns)
    before=""
    for pid in "$@"; do before="$before $(ticks "$pid")"; done
    sleep "$seconds"
    after=""
    for pid in "$@"; do after="$after $(ticks "$pid")"; done
    t1=$(now_ns)
    echo "$before" "|" "$after" | awk -v hz="$hz" -v wall="$(( (t1 - t0) / 1000 ))" '{
        n = (NF - 1) / 2
        for (k = 1; k <= n; k++)
            printf "%s%.2f", (k > 1 ? " " : ""), ($(n + 1 + k) - $k) / hz / (wall / 1e6) * 100
        printf "\n"
    }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_display() {
    first=$((100 + $$ % 800))
    n=$first
    while [ "$n" -lt $((first + 64)) ]; do
        if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
            : >"$work/displayfd"
            Xvfb ":$n" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
                3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
            xvfb_pid=$!
            while kill -0 "$xvfb_pid" 2>/dev/null && [ ! -s "$work/displayfd" ]; do sleep 0.05; done
            if [ -s "$work/displayfd" ]; then
                DISPLAY=":$n"
                export DISPLAY
                return
            fi
            wait "$xvfb_pid" 2>/dev/null || true
            xvfb_pid=""
        fi
        n=$((n + 1))
    done
    echo "window_bench: no X server could be started:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
}

# Starts the visualiser with the given options, for as many DACs as $dacs says (1 without).
start_application() {
    : >"$work/app.out"
    : >"$work/app.err"
    "$visualiser" "$@" >"$work/app.out" 2>"$work/app.err" &
    app_pid=$!
    # Each DAC listening on TCP 7765 (0x1E55): the emulators are built and the window is up.
    until [ "$(grep -c ':1E55 00000000:0000 0A' /proc/net/tcp)" -ge "${dacs:-1}" ]; do
        kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.err" >&2; exit 1; }
        sleep 0.05
    done
}

stop_application() {
    kill -TERM "$app_pid"
    wait "$app_pid" || { echo "window_bench: the visualiser ended with status $?" >&2; exit 1; }
    app_pid=""
}

underflows() { grep -c 'output processor underflowed' "$work/app.err" || true; }

# The visualiser's CPU while the client streams, taken a second after the last key, and the frames
# cut short meanwhile: the share goes into $work/$1, and a line says it of the visualiser "$2".
measure_streaming() {
    sleep 1
    short_before=$(underflows)
    read -r share x_share client_share <<EOF
$(cpu_shares "$app_pid" "$xvfb_pid" "$client_pid")
EOF
    short=$(($(underflows) - short_before))
    echo "$share" >>"$work/$1"
    echo "round $round: streaming visualiser$2 $share% (X server $x_share%, client" \
        "$client_share%), $short short frames while measured"
}

# The visualiser with $dacs DACs, each DAC k on 127.0.0.k streamed the circle at $1 points per
# second by a client of its own; its CPU share goes into $work/$2.
measure_rig_round() {
    start_application $([ "$dacs" -gt 1 ] && echo --dacs "$dacs")
    client_pids=""
    k=1
    while [ "$k" -le "$dacs" ]; do
        "$client" play "127.0.0.$k" --rate "$1" --pattern circle --seconds $((seconds + 4)) \
            >"$work/client$k.out" 2>&1 &
        client_pids="$client_pids $!"
        k=$((k + 1))
    done
    until [ "$(grep -c 'Connected to ' "$work/app.out")" -ge "$dacs" ]; do sleep 0.05; done
    sleep 1
    read -r share x_share <<EOF
$(cpu_shares "$app_pid" "$xvfb_pid")
EOF
    echo "$share" >>"$work/$2"
    echo "round $round: $dacs DACs at $1 points/s each: visualiser $share% (X server $x_share%)"
    k=1
    for pid in $client_pids; do
        wait "$pid" || { cat "$work/client$k.out" >&2; exit 1; }
        k=$((k + 1))
    done
    stop_application
}

start_display
echo "display $DISPLAY, $(nproc) cores, $seconds s per figure, $rounds rounds"
if [ "$mode" = rig ]; then
    : >"$work/one"
    : >"$work/four"
    round=1
    while [ "$round" -le "$rounds" ]; do
        dacs=1
        measure_rig_round "$rate" one
        dacs=4
        measure_rig_round $((rate / 4)) four
        round=$((round + 1))
    done
    one=$(median <"$work/one")
    four=$(median <"$work/four")
    echo "one DAC, $rate points/s:          $one% of one core"
    echo "four DACs, $((rate / 4)) points/s each: $four% of one core"
    echo "$four $one" | awk '{ printf "ratio four / one:                %.2f (target at most 1.3)\n", $1 / $2 }'
    exit 0
fi
: >"$work/idle"
: >"$work/streaming"
: >"$work/panel"
: >"$work/beam"
: >"$work/beam_idle"
: >"$work/bare"
round=1
while [ "$round" -le "$rounds" ]; do
    start_application
    sleep 1
    read -r share x_share <<EOF
$(cpu_shares "$app_pid" "$xvfb_pid")
EOF
    echo "$share" >>"$work/idle"
    echo "round $round: idle visualiser $share% (X server $x_share%)"

    "$client" play 127.0.0.1 --rate "$rate" --pattern circle --seconds $((3 * seconds + 6)) \
        >"$work/client.out" 2>&1 &
    client_pid=$!
    until grep -q '^Connected to ' "$work/app.out"; do sleep 0.05; done
    measure_streaming streaming ""

    xdotool key Tab
    measure_streaming panel " with the panel shown"

    xdotool key Tab v
    measure_streaming beam " in the beam view"
    wait "$client_pid" || { cat "$work/client.out" >&2; exit 1; }

    # The light fades in well under a second once the frames stop.
    sleep 1
    read -r share x_share <<EOF
$(cpu_shares "$app_pid" "$xvfb_pid")
EOF
    echo "$share" >>"$work/beam_idle"
    echo "round $round: beam view after the client has gone $share% (X server $x_share%)"
    stop_application

    # The same figure: as many points a turn of the ellipse as the client's circle has.
    turn=$(sed -n 's/^playing the circle pattern (\([0-9]*\) points).*/\1/p' "$work/client.out")
    "$bare" "$segments" $((seconds + 2)) "${turn:?the client did not report the size of its pattern}" \
        >"$work/bare.out" 2>&1 &
    bare_pid=$!
    sleep 1
    read -r share x_share <<EOF
$(cpu_shares "$bare_pid" "$xvfb_pid")
EOF
    wait "$bare_pid" || { cat "$work/bare.out" >&2; exit 1; }
    echo "$share" >>"$work/bare"
    echo "round $round: bare_sdl_lines $share% (X server $x_share%), $(cat "$work/bare.out")"
    round=$((round + 1))
done

idle=$(median <"$work/idle")
streaming=$(median <"$work/streaming")
panel=$(median <"$work/panel")
beam=$(median <"$work/beam")
beam_idle=$(median <"$work/beam_idle")
bare_share=$(median <"$work/bare")
echo "idle, no client:           $idle% of one core (target under 2%)"
echo "streaming $rate points/s: $streaming% of one core, $segments-point frames"
echo "  with the panel shown:   $panel% of one core"
echo "  in the beam view:       $beam% of one core"
echo "beam view, client gone:    $beam_idle% of one core (target under 2%)"
echo "bare SDL, $segments segments: $bare_share% of one core"
echo "$streaming $bare_share" | awk '{ printf "ratio visualiser / bare:   %.2f (target at most 1.3)\n", $1 / $2 }'
echo "$panel $bare_share" | awk '{ printf "  with the panel shown:   %.2f (target at most 1.3)\n", $1 / $2 }'
echo "$beam $bare_share" | awk '{ printf "  in the beam view:       %.2f (target at most 2)\n", $1 / $2 }'

start_application
"$latency" 200
stop_application
echo "underflow lines during the latency run (its buffer is empty on purpose): $(underflows)"
