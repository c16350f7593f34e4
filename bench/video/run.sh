#!/usr/bin/env bash
# Video encode throughput: the same 300 BGRA pictures (moving test pattern)
# through castvault::VideoEncodeThread::WriteVideoFrame and through ffmpeg's
# libx264 at the same settings, at 1280x720 and 1920x1080.
#
#   bench/video/run.sh [build-dir]      (default: build-bench, Release)
#
# Prints, per size: fps of both, their ratio, and the share of each
# picture's time that the libyuv conversion takes (timed on its own).
# ffmpeg runs twice: with the command as given (it picks yuv444p for BGRA
# input, i.e. High 4:4:4), and with -pix_fmt yuv420p added, which encodes
# the same 4:2:0 pictures as the library does.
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
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ffmpeg_fps() {
  local raw=$1 size=$2 bitrate=$3 start end
  shift 3
  start=$(now)
  ffmpeg -f rawvideo -pix_fmt bgra -s "$size" -r 30 -i - -c:v libx264 -preset veryfast \
    -tune zerolatency -b:v "$bitrate" "$@" -f null - <"$raw" >"$work/ffmpeg.log" 2>&1
  end=$(now)
  awk -v n="$frames" -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", n / (b - a) }'
}

# The machine is shared: each measurement runs $repeat times, the three
# encoders taking turns, and the median counts.
repeat=${REPEAT:-3}
printf '%-10s %9s %10s %12s %8s %12s %8s %9s\n' size bitrate castvault "ffmpeg(444)" ratio \
  "ffmpeg(420)" ratio convert
for spec in "1280x720 3000000" "1920x1080 6000000"; do
  read -r size bitrate <<<"$spec"
  raw="$work/$size.bgra"
  "$bench" generate "$size" "$frames" "$raw"
  ours_all="" share_all="" ff444_all="" ff420_all=""
  for _ in $(seq "$repeat"); do
    ours=$("$bench" encode "$size" "$bitrate" "$raw" 2>"$work/castvault-$size.log")
    ours_all+=" $(value fps "$ours")"
    share_all+=" $(value convert_share "$ours")"
    ff444_all+=" $(ffmpeg_fps "$raw" "$size" "$bitrate")"
    ff420_all+=" $(ffmpeg_fps "$raw" "$size" "$bitrate" -pix_fmt yuv420p)"
  done
  ours_fps=$(median <<<"$ours_all")
  share=$(median <<<"$share_all")
  ff444=$(median <<<"$ff444_all")
  ff420=$(median <<<"$ff420_all")
  printf '%-10s %9s %10.1f %12.1f %7.2fx %12.1f %7.2fx %8.1f%%\n' "$size" "$bitrate" \
    "$ours_fps" "$ff444" "$(div "$ours_fps" "$ff444")" "$ff420" \
    "$(div "$ours_fps" "$ff420")" "$share"
  echo "  runs: castvault${ours_all} | ffmpeg(444)${ff444_all} | ffmpeg(420)${ff420_all} fps"
  rm -f "$raw"
done
