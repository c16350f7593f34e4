#!/usr/bin/env bash
# Video encode throughput: the same 300 BGRA pictures (moving test pattern)
# through castvault::VideoEncodeThread::WriteVideoFrame and through ffmpeg's
# libx264 at the same settings, at 1280x720 and 1920x1080.
#
#   bench/video/run.sh [build-dir]      (default: build-bench, Release)
#
# Prints, per size: fps of each encoder and castvault's ratio to it, CPU ms
# per picture, and the share of each picture's time that the BT.709
# conversion takes (timed on its own), with its time per picture against
# libyuv's ARGBToI420 (BT.601) on the same pictures. ffmpeg runs twice: "ffmpeg" is the
# plain command (for BGRA input it picks yuv444p, i.e. High 4:4:4), and
# "ffmpeg420" adds -pix_fmt yuv420p, which encodes the same 4:2:0 pictures
# as the library does. Last, convert_bench (where libswscale's development
# files are installed): the BT.709 converter against libswscale on the same
# 1080p pictures, CPU time per picture and the largest byte difference.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
frames=300

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCASTVAULT_BUILD_BENCH=ON \
  -DCASTVAULT_BUILD_TESTS=OFF -DCASTVAULT_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j2 --target video_encode_bench >/dev/null
bench="$build/bin/video_encode_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "x264 settings: veryfast/zerolatency, ABR with VBV max = buffer = bitrate, frame threads auto"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Prints "<fps> <cpu ms per picture>" for one ffmpeg run; extra arguments go
# before the output. -benchmark only adds ffmpeg's own CPU/real time report.
ffmpeg_run() {
  local raw=$1 size=$2 bitrate=$3 start end
  shift 3
  start=$(now)
  ffmpeg -benchmark -f rawvideo -pix_fmt bgra -s "$size" -r 30 -i - -c:v libx264 \
    -preset veryfast -tune zerolatency -b:v "$bitrate" "$@" -f null - <"$raw" \
    >"$work/ffmpeg.log" 2>&1
  end=$(now)
  local cpu
  cpu=$(sed -n 's/.*utime=\([0-9.]*\)s stime=\([0-9.]*\)s.*/\1 \2/p' "$work/ffmpeg.log" | tail -1)
  awk -v n="$frames" -v a="$start" -v b="$end" -v cpu="$cpu" \
    'BEGIN { split(cpu, c, " "); printf "%.2f %.3f", n / (b - a), 1000 * (c[1] + c[2]) / n }'
}

# The machine is shared: each measurement runs $repeat times, the encoders
# taking turns, and the median counts. Wall-clock fps is what the target is
# about; CPU ms per picture (all threads) is the figure that other load on
# the machine disturbs least.
repeat=${REPEAT:-3}
printf '%-10s %-12s %10s %10s %10s %10s\n' size encoder fps "fps ratio" "cpu ms" "cpu ratio"
for size_rate in "1280x720 3000000" "1920x1080 6000000"; do
  read -r size bitrate <<<"$size_rate"
  raw="$work/$size.bgra"
  "$bench" generate "$size" "$frames" "$raw"
  declare -A fps_runs=() cpu_runs=()
  share_runs="" cpu_share_runs="" convert_runs="" libyuv_runs=""
  for _ in $(seq "$repeat"); do
    ours=$("$bench" encode "$size" "$bitrate" "$raw" 2>"$work/castvault-$size.log")
    fps_runs[castvault]+=" $(value fps "$ours")"
    cpu_runs[castvault]+=" $(value cpu_ms "$ours")"
    share_runs+=" $(value convert_share "$ours")"
    cpu_share_runs+=" $(value convert_cpu_share "$ours")"
    convert_runs+=" $(value convert_cpu_ms "$ours")"
    libyuv_runs+=" $(value libyuv_convert_cpu_ms "$ours")"
    read -r f c <<<"$(ffmpeg_run "$raw" "$size" "$bitrate")"
    fps_runs[ffmpeg]+=" $f"
    cpu_runs[ffmpeg]+=" $c"
    read -r f c <<<"$(ffmpeg_run "$raw" "$size" "$bitrate" -pix_fmt yuv420p)"
    fps_runs[ffmpeg420]+=" $f"
    cpu_runs[ffmpeg420]+=" $c"
  done
  ours_fps=$(median <<<"${fps_runs[castvault]}")
  ours_cpu=$(median <<<"${cpu_runs[castvault]}")
  for enc in castvault ffmpeg ffmpeg420; do
    f=$(median <<<"${fps_runs[$enc]}")
    c=$(median <<<"${cpu_runs[$enc]}")
    printf '%-10s %-12s %10.1f %9.2fx %10.2f %9.2fx   runs:%s\n' "$size" "$enc" "$f" \
      "$(div "$ours_fps" "$f")" "$c" "$(div "$c" "$ours_cpu")" "${fps_runs[$enc]}"
  done
  printf '%-10s conversion (BT.709, alone): %.1f%% of a picture'"'"'s wall time, %.1f%% of its CPU time\n' \
    "$size" "$(median <<<"$share_runs")" "$(median <<<"$cpu_share_runs")"
  printf '%-10s conversion CPU per picture: BT.709 %.3f ms, libyuv ARGBToI420 (BT.601) %.3f ms\n' \
    "$size" "$(median <<<"$convert_runs")" "$(median <<<"$libyuv_runs")"
  rm -f "$raw"
done
if cmake --build "$build" -j2 --target convert_bench >/dev/null 2>&1; then
  "$build/bin/convert_bench" --benchmark_repetitions="$repeat" --benchmark_report_aggregates_only=true
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
