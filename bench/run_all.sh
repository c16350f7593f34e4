#!/usr/bin/env bash
# Builds the benchmarks and runs them all, then prints a Markdown summary
# ready for docs/performance.md.
#
#   bench/run_all.sh [build-dir]        (default: build-bench, Release)
#
# Environment:
#   REPEAT=3        runs of every measurement; the tables show medians, and
#                   the single runs follow in brackets
#   RT_SECONDS=10   length of the real-time CPU window
#   LIVE_ROUNDS=30  pairs of 0.5 s windows (a clip / none) of the live clip run
#   SKIP_VIDEO=1    leave out bench/video/run.sh (the encode loop alone)
#   SKIP_MP4=1      leave out mp4_bench
#   SKIP_FINISH=1   leave out crash_safe_bench (writes 1 min, 1 h and 4 h
#                   recordings, about 14 GB at its peak, one file at a time)
#   FINISH_MINUTES="1 60 240"  the recording lengths of crash_safe_bench
#   GPU_PICTURES=300  pictures of each GPU path benchmark
#   SKIP_NVENC=1    leave out nvenc_path_bench
#   SKIP_CUDA=1     leave out cuda_path_bench
#   SKIP_INTEL=1    leave out intel_path_bench
#   SKIP_AMD=1      leave out amd_path_bench
#
# Parts:
#   1. end-to-end recording: the same 300 BGRA pictures of a moving pattern
#      through RecordManager::PushFrameToEncoder with a recording running,
#      the clock stopping at the file-done callback (e2e_bench record),
#      against ffmpeg/libx264 writing an MP4 from the same raw file, plain
#      (BGRA input makes it pick yuv444p) and with -pix_fmt yuv420p;
#   2. replay cache memory at 6 Mbit/s + 128 kbit/s over 60 s, and the time
#      from StartPlayback of the last 30 s to the file-done callback
#      (cache_bench); the clip is checked with ffprobe and decoded once;
#      then clips while the host pushes 1080p pictures at 30 fps (cache_bench
#      live): a playback clip of the last 30 s in every other 0.5 s window,
#      PushFrameToEncoder's median and p99 while a clip is written and in the
#      windows without one, and extended highlights;
#   3. CPU share of one core of a live 1280x720 30 fps recording with audio
#      (e2e_bench realtime);
#   4. the encode loop alone against ffmpeg (bench/video/run.sh) and the
#      muxing thread (mp4_bench); the crash-safe finish, StopRecord to
#      file-done for 1 min, 1 h and 4 h against the plain faststart close
#      (crash_safe_bench, one run);
#   5. one row per GPU encoder path: 1080p host textures through the NVIDIA
#      (nvenc_path_bench), Intel Quick Sync (intel_path_bench, integrated and
#      discrete) and AMD (amd_path_bench) paths on their vendors' stand-in
#      runtimes, each against the software path on the same pictures in the
#      same run: the path's own CPU time per picture; and the CUDA encoder
#      (cuda_path_bench: I420 pictures, the stand-in CUDA driver interpreting
#      the kernel, the stand-in NVENC runtime), by wall time per picture.
#
# Raw outputs land in bench/results/<date-time>/ (ignored by git), with the
# summary as summary.md. The machine's load is printed before and after:
# other work on the machine moves every wall-clock figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
repeat=${REPEAT:-3}
rt_seconds=${RT_SECONDS:-10}
live_rounds=${LIVE_ROUNDS:-30}
frames=300
gpu_pictures=${GPU_PICTURES:-300}

results="$root/bench/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$results"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "building into $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCASTVAULT_BUILD_BENCH=ON \
  -DCASTVAULT_BUILD_TESTS=OFF -DCASTVAULT_BUILD_TOOLS=OFF >"$results/cmake.log"
# Everything the configured tree holds: the benchmarks and what they load at
# run time (libAudioNimbus.so beside them, without which no stream starts).
if ! cmake --build "$build" -j2 >>"$results/cmake.log" 2>&1; then
  echo "build failed, see $results/cmake.log" >&2
  exit 1
fi
bin="$build/bin"
for needed in e2e_bench cache_bench video_encode_bench mp4_bench crash_safe_bench nvenc_path_bench \
  intel_path_bench amd_path_bench NimbusCapture-qsv-test NimbusCapture-amf-test \
  standins/libmfx-gen.so.1.2 standins/libnvEncodeAPI.so standins/libamfrt32.so libAudioNimbus.so; do
  if [ ! -e "$bin/$needed" ]; then
    echo "missing after the build: $bin/$needed" >&2
    exit 1
  fi
done

now() { date +%s.%N; }
value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Ratios of two lists of runs taken in turns, run by run.
paired() { awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " ");
  for (i = 1; i <= n; ++i) printf "%s%.2f", (i > 1 ? " " : ""), x[i] / y[i] }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
load_before=$(loadavg)
started=$(now)
echo "machine: $(nproc) cores, $cpu_model; load average before: $load_before" >&2

# ffmpeg writing an MP4 from the raw pictures; prints "<fps> <cpu ms per
# picture> <fps by rtime>". fps: wall time of the whole process, as a user
# runs it; the -benchmark line gives its CPU time and rtime, the transcode
# alone without the process start.
ffmpeg_mp4() {
  local raw=$1 size=$2 bitrate=$3 out=$4 start end bench
  shift 4
  start=$(now)
  ffmpeg -y -nostdin -benchmark -f rawvideo -pix_fmt bgra -s "$size" -r 30 -i "$raw" \
    -c:v libx264 -preset veryfast -tune zerolatency -b:v "$bitrate" "$@" -movflags faststart \
    "$out" >"$work/ffmpeg.log" 2>&1
  end=$(now)
  cat "$work/ffmpeg.log" >>"$results/ffmpeg.log"
  bench=$(sed -n 's/.*utime=\([0-9.]*\)s stime=\([0-9.]*\)s rtime=\([0-9.]*\)s.*/\1 \2 \3/p' \
    "$work/ffmpeg.log" | tail -1)
  awk -v n="$frames" -v a="$start" -v b="$end" -v bench="$bench" \
    'BEGIN { split(bench, c, " "); printf "%.2f %.2f %.2f", n / (b - a), 1000 * (c[1] + c[2]) / n, n / c[3] }'
}

# --- 1. end-to-end recording ---------------------------------------------
e2e_rows=""
rtime_notes=""
pair_notes=""
for setting in "1280x720 3000000" "1920x1080 6000000"; do
  read -r size bitrate <<<"$setting"
  raw="$work/$size.bgra"
  "$bin/video_encode_bench" generate "$size" "$frames" "$raw"
  ours_fps="" ours_cpu="" ours_video=""
  ff_fps="" ff_cpu="" ff_rfps="" ff420_fps="" ff420_cpu="" ff420_rfps=""
  for run in $(seq "$repeat"); do
    echo "e2e $size run $run/$repeat" >&2
    line=$("$bin/e2e_bench" record "$size" "$bitrate" "$raw" "$work/castvault.mp4" \
      2>>"$results/e2e-$size.log")
    echo "$line" >>"$results/e2e-$size.txt"
    ours_fps+=" $(value fps "$line")"
    ours_cpu+=" $(value cpu_ms "$line")"
    ours_video+=" $(value file_video "$line")"
    read -r f c r <<<"$(ffmpeg_mp4 "$raw" "$size" "$bitrate" "$work/ffmpeg.mp4")"
    ff_fps+=" $f"; ff_cpu+=" $c"; ff_rfps+=" $r"
    read -r f c r <<<"$(ffmpeg_mp4 "$raw" "$size" "$bitrate" "$work/ffmpeg420.mp4" -pix_fmt yuv420p)"
    ff420_fps+=" $f"; ff420_cpu+=" $c"; ff420_rfps+=" $r"
  done
  ff_frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$work/ffmpeg420.mp4")
  m_ours=$(median <<<"$ours_fps"); m_ff=$(median <<<"$ff_fps"); m_ff420=$(median <<<"$ff420_fps")
  e2e_rows+="| $size | $((bitrate / 1000000)) Mbit/s | **$m_ours** [${ours_fps# }] | $m_ff [${ff_fps# }] | **$(div "$m_ours" "$m_ff")×** | $m_ff420 [${ff420_fps# }] | $(div "$m_ours" "$m_ff420")× | $(median <<<"$ours_cpu") / $(median <<<"$ff_cpu") / $(median <<<"$ff420_cpu") | $(median <<<"$ours_video") / $ff_frames |"$'\n'
  m_ff_r=$(median <<<"$ff_rfps"); m_ff420_r=$(median <<<"$ff420_rfps")
  rtime_notes+="- $size: $m_ff_r fps (yuv444p) and $m_ff420_r fps (yuv420p), castvault $(div "$m_ours" "$m_ff_r")× and $(div "$m_ours" "$m_ff420_r")×"$'\n'
  pair=$(paired "$ours_fps" "$ff_fps"); pair420=$(paired "$ours_fps" "$ff420_fps")
  pair_notes+="- $size: against yuv444p $(median <<<"$pair")× [$pair], against yuv420p $(median <<<"$pair420")× [$pair420]"$'\n'
  rm -f "$raw"
done

# --- 2. replay cache -------------------------------------------------------
raw="$work/cache.bgra"
"$bin/video_encode_bench" generate 1920x1080 180 "$raw"
declare -A cache=()
cache_keys="full60_payload_mb full60_malloc_growth_mb full60_malloc_overhead_pct full60_rss_growth_mb
  full60_rss_overhead_pct full60_bytes_per_entry full60_entries steady_payload_mb steady_malloc_growth_mb
  steady_malloc_overhead_pct steady_rss_growth_mb steady_rss_overhead_pct steady_bytes_per_entry
  clip_latency_s clip_cpu_ms clip_call_ms clip_video clip_audio clip_span_s
  video_kbps audio_kbps audio_frame_bytes"
for run in $(seq "$repeat"); do
  echo "cache run $run/$repeat" >&2
  line=$("$bin/cache_bench" 1920x1080 "$raw" "$work/clip.mp4" 2>>"$results/cache.log")
  echo "$line" >>"$results/cache.txt"
  for key in $cache_keys; do cache[$key]+=" $(value "$key" "$line")"; done
  if [ "$run" = 1 ]; then
    clip_probe=$(ffprobe -v error -show_entries stream=codec_name,nb_frames,duration \
      -of compact=p=0:nk=1 "$work/clip.mp4" | tr '\n' ' ')
    decode_errors=$(ffmpeg -nostdin -v error -i "$work/clip.mp4" -f null - 2>&1 | wc -l)
  fi
done
live_keys="live_playbacks live_playback_ms_median live_playback_ms_max live_highlights
  live_highlight_ms_median live_highlight_ms_max push_clip_n push_clip_ms_median push_clip_ms_p99
  push_idle_n push_idle_ms_median push_idle_ms_p99 push_median_ratio push_p99_ratio late
  live_clip_span_s"
mkdir -p "$work/live"
for run in $(seq "$repeat"); do
  echo "live clips run $run/$repeat" >&2
  line=$("$bin/cache_bench" live 1920x1080 "$raw" "$work/live" "$live_rounds" 2>>"$results/cache-live.log")
  echo "$line" >>"$results/cache-live.txt"
  for key in $live_keys; do cache[$key]+=" $(value "$key" "$line")"; done
  if [ "$run" = 1 ]; then
    live_probe=$(ffprobe -v error -show_entries stream=codec_name,nb_frames,duration \
      -of compact=p=0:nk=1 "$work/live/live-playback.mp4" | tr '\n' ' ')
    live_decode_errors=$(ffmpeg -nostdin -v error -i "$work/live/live-playback.mp4" -enc_time_base -1 -f null - \
      2>&1 | wc -l)
  fi
  rm -f "$work"/live/*.mp4
done
rm -f "$raw"
c() { median <<<"${cache[$1]}"; }
runs() { echo "${cache[$1]# }"; }

# --- 3. real-time CPU ------------------------------------------------------
raw="$work/rt.bgra"
"$bin/video_encode_bench" generate 1280x720 60 "$raw"
rt_cpu="" rt_thread="" rt_enc="" rt_aac="" rt_mux="" rt_median="" rt_p99="" rt_late="" rt_video="" rt_audio=""
for run in $(seq "$repeat"); do
  echo "real-time CPU run $run/$repeat ($rt_seconds s)" >&2
  line=$("$bin/e2e_bench" realtime 1280x720 3000000 "$raw" "$rt_seconds" "$work/rt.mp4" \
    2>>"$results/realtime.log")
  echo "$line" >>"$results/realtime.txt"
  rt_cpu+=" $(value cpu_share "$line")"
  rt_thread+=" $(value picture_thread_share "$line")"
  rt_enc+=" $(value encoder_threads_share "$line")"
  rt_aac+=" $(value aac_thread_share "$line")"
  rt_mux+=" $(value mux_thread_share "$line")"
  rt_median+=" $(value push_ms_median "$line")"
  rt_p99+=" $(value push_ms_p99 "$line")"
  rt_late+=" $(value late "$line")"
  rt_video+=" $(value file_video "$line")"
  rt_audio+=" $(value file_audio "$line")"
done
rm -f "$raw"

# --- 4. encode loop alone and muxing ----------------------------------------
video_table=""
if [ "${SKIP_VIDEO:-0}" != 1 ]; then
  echo "bench/video/run.sh" >&2
  REPEAT=$repeat bash "$root/bench/video/run.sh" "$build" >"$results/video.txt" 2>&1
  video_table=$(awk '$2 ~ /^(castvault|ffmpeg|ffmpeg420)$/ {
      printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$results/video.txt")
fi
mp4_table=""
if [ "${SKIP_MP4:-0}" != 1 ]; then
  echo "mp4_bench" >&2
  "$bin/mp4_bench" --benchmark_format=json --benchmark_repetitions="$repeat" \
    --benchmark_report_aggregates_only=true >"$results/mp4.json" 2>"$results/mp4.log"
  mp4_table=$(python3 - "$results/mp4.json" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name", "family_index",
        "per_family_instance_index", "aggregate_unit"}
rows = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]
if not rows:  # a single repetition has no aggregates
    rows = [b for b in data["benchmarks"] if b.get("run_type") == "iteration"]
for b in rows:
    extra = ", ".join(f"{k} {v:,.0f}" for k, v in b.items() if k not in skip and isinstance(v, (int, float)))
    print(f"| {b['run_name']} | {b['real_time']:.3g} {b['time_unit']} | {b['cpu_time']:.3g} {b['time_unit']} | {extra} |")
EOF
)
fi

finish_table=""
if [ "${SKIP_FINISH:-0}" != 1 ]; then
  echo "crash_safe_bench" >&2
  # shellcheck disable=SC2086
  "$bin/crash_safe_bench" "$work" ${FINISH_MINUTES:-1 60 240} >"$results/finish.txt" 2>&1
  finish_table=$(grep -E '^\|' "$results/finish.txt" | tail -n +3)
  finish_ratio=$(grep -E '^longest finish' "$results/finish.txt" || true)
fi

# --- 5. GPU encoder paths ----------------------------------------------------
# One row per path: each benchmark pushes the same 1080p pictures through the
# software path and through its vendor's path on the stand-in runtime in one
# run. The stand-in's own encoding (x264, and reading its input surfaces or
# the submitted texture back), which a GPU does in hardware, is left out of
# the path's overhead.
gpu_rows=""
gpu_notes=""
gpu_row() {  # name standin software-cpu path-cpu standin-ms overhead-ms shares target
  gpu_rows+="| $1 | $2 | $3 | $4 | $5 | $6 | **$(median <<<"$7")** [${7# }] | $8 |"$'\n'
}
if [ "${SKIP_NVENC:-0}" != 1 ] && [ -x "$bin/nvenc_path_bench" ]; then
  n_soft="" n_cpu="" n_x264="" n_over="" n_share=""
  for run in $(seq "$repeat"); do
    echo "nvenc_path_bench $gpu_pictures run $run/$repeat" >&2
    out=$("$bin/nvenc_path_bench" "$gpu_pictures" 2>>"$results/nvenc.log")
    echo "$out" >>"$results/nvenc.txt"
    soft=$(grep '^path=software' <<<"$out"); nv=$(grep '^path=nvidia' <<<"$out")
    verdict=$(grep '^overhead_share=' <<<"$out")
    n_soft+=" $(value cpu_ms "$soft")"; n_cpu+=" $(value cpu_ms "$nv")"
    n_x264+=" $(value standin_x264_ms "$nv")"; n_over+=" $(value overhead_ms "$nv")"
    n_share+=" $(value overhead_share "$verdict")"
  done
  gpu_row "NVIDIA NVENC, Direct3D 11 shared copy" "libnvEncodeAPI.so" "$(median <<<"$n_soft")" \
    "$(median <<<"$n_cpu")" "$(median <<<"$n_x264")" "$(median <<<"$n_over")" "$n_share" "< 0.15"
fi
if [ "${SKIP_INTEL:-0}" != 1 ] && [ -x "$bin/intel_path_bench" ]; then
  i_soft="" i_int="" i_int_x="" i_int_over="" i_int_share="" i_dis="" i_dis_x="" i_dis_over="" i_dis_share=""
  i_conv="" i_stage="" i_book=""
  for run in $(seq "$repeat"); do
    echo "intel_path_bench $gpu_pictures run $run/$repeat" >&2
    out=$("$bin/intel_path_bench" "$gpu_pictures" 2>>"$results/intel.log")
    echo "$out" >>"$results/intel.txt"
    soft=$(grep '^path=software' <<<"$out"); int=$(grep '^path=intel-integrated' <<<"$out")
    dis=$(grep '^path=intel-discrete' <<<"$out"); split=$(grep '^split=' <<<"$out")
    i_soft+=" $(value cpu_ms "$soft")"
    i_int+=" $(value cpu_ms "$int")"; i_dis+=" $(value cpu_ms "$dis")"
    i_int_x+=" $(awk -v a="$(value standin_x264_ms "$int")" -v b="$(value standin_surface_read_ms "$int")" 'BEGIN { printf "%.2f", a + b }')"
    i_dis_x+=" $(awk -v a="$(value standin_x264_ms "$dis")" -v b="$(value standin_surface_read_ms "$dis")" 'BEGIN { printf "%.2f", a + b }')"
    i_int_over+=" $(value overhead_ms "$int")"; i_int_share+=" $(value overhead_share "$int")"
    i_dis_over+=" $(value overhead_ms "$dis")"; i_dis_share+=" $(value overhead_share "$dis")"
    i_conv+=" $(value conversion_ms "$split")"; i_stage+=" $(value staging_copy_ms "$split")"
    i_book+=" $(value session_and_bookkeeping_ms "$split")"
  done
  gpu_row "Intel Quick Sync, integrated (system-memory session)" "libmfx-gen.so.1.2" \
    "$(median <<<"$i_soft")" "$(median <<<"$i_int")" "$(median <<<"$i_int_x")" \
    "$(median <<<"$i_int_over")" "$i_int_share" "< 0.20"
  gpu_row "Intel Quick Sync, discrete (shared NV12 texture)" "libmfx-gen.so.1.2" \
    "(same run)" "$(median <<<"$i_dis")" "$(median <<<"$i_dis_x")" \
    "$(median <<<"$i_dis_over")" "$i_dis_share" "< 0.20"
  gpu_notes+="- Intel integrated overhead split: conversion $(median <<<"$i_conv") ms, staging copy $(median <<<"$i_stage") ms, session copy, packets and bookkeeping $(median <<<"$i_book") ms per picture."$'\n'
fi
if [ "${SKIP_AMD:-0}" != 1 ] && [ -x "$bin/amd_path_bench" ]; then
  a_soft="" a_cpu="" a_read="" a_over="" a_share="" a_allocs="" a_pool=""
  for run in $(seq "$repeat"); do
    echo "amd_path_bench $gpu_pictures run $run/$repeat" >&2
    out=$("$bin/amd_path_bench" "$gpu_pictures" 2>>"$results/amd.log")
    echo "$out" >>"$results/amd.txt"
    soft=$(grep '^path=software' <<<"$out"); amd=$(grep '^path=amd' <<<"$out")
    verdict=$(grep '^overhead_share=' <<<"$out")
    a_soft+=" $(value cpu_ms "$soft")"; a_cpu+=" $(value cpu_ms "$amd")"
    a_read+=" $(value standin_readback_ms "$amd")"; a_over+=" $(value overhead_ms "$amd")"
    a_share+=" $(value overhead_share "$verdict")"
    a_allocs+=" $(value allocs_per_picture "$amd")"; a_pool+=" $(value pool "$verdict")"
  done
  gpu_row "AMD AMF, Direct3D 11 shared copy" "libamfrt32.so" "$(median <<<"$a_soft")" \
    "$(median <<<"$a_cpu")" "$(median <<<"$a_read") (read-back; x264 on the runtime's thread)" \
    "$(median <<<"$a_over")" "$a_share" "< 0.20"
  gpu_notes+="- AMD: $(median <<<"$a_allocs") allocations per picture on the calling thread; input pool ${a_pool# }."$'\n'
fi

# The CUDA encoder takes memory pictures (I420) and its kernel runs
# interpreted on the CPU here, so its row compares wall time per picture
# with the software path of the same run (target: within 2x); the per-run
# figures follow in a table of their own.
cuda_rows=""
if [ "${SKIP_CUDA:-0}" != 1 ] && [ -x "$bin/cuda_path_bench" ]; then
  c_soft="" c_path="" c_kernel="" c_x264="" c_ratio=""
  for run in $(seq "$repeat"); do
    echo "cuda_path_bench $gpu_pictures run $run/$repeat" >&2
    out=$("$bin/cuda_path_bench" "$gpu_pictures" 2>>"$results/cuda.log")
    echo "$out" >>"$results/cuda.txt"
    soft=$(grep '^software' <<<"$out"); path=$(grep '^cuda' <<<"$out"); verdict=$(grep '^verdict' <<<"$out")
    cuda_rows+="| $run | $(value wall_ms "$soft") / $(value cpu_ms "$soft") | $(value wall_ms "$path") / $(value cpu_ms "$path") | $(value kernel_ms "$path") ($(value kernel_share "$path")) | $(value standin_x264_ms "$path") | $(value ratio "$verdict") |"$'\n'
    c_soft+=" $(value cpu_ms "$soft")"; c_path+=" $(value cpu_ms "$path")"
    c_kernel+=" $(value kernel_ms "$path")"; c_x264+=" $(value standin_x264_ms "$path")"
    c_ratio+=" $(value ratio "$verdict")"
  done
  gpu_rows+="| NVIDIA NVENC through CUDA (I420 in memory) | libnvcuda.so + libnvEncodeAPI.so | $(median <<<"$c_soft") | $(median <<<"$c_path") | kernel $(median <<<"$c_kernel") (wall, interpreted) + x264 $(median <<<"$c_x264") | — | wall ratio **$(median <<<"$c_ratio")×** [${c_ratio# }] | within 2× (wall) |"$'\n'
fi

load_after=$(loadavg)
elapsed=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')

# --- summary ---------------------------------------------------------------
{
  echo "Machine: $(nproc) cores, $cpu_model; $(ffmpeg -version | head -1 | cut -d' ' -f1-3)."
  echo "Load average (1/5/15 min) before: $load_before, after: $load_after; $elapsed s in all."
  echo "Medians of $repeat runs, single runs in brackets."
  echo
  echo "End-to-end recording: 300 BGRA pictures (moving pattern) pushed as fast as possible with a"
  echo "recording running, until the file-done callback; ffmpeg writes an MP4 from the same raw file"
  echo "(wall time of the process). fps counts the video frames in the finished file."
  echo
  echo "| size | bitrate | castvault fps | ffmpeg fps (yuv444p) | ratio | ffmpeg -pix_fmt yuv420p fps | ratio | CPU ms/picture castvault / ffmpeg / ffmpeg420 | frames in file castvault / ffmpeg |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s' "$e2e_rows"
  echo
  echo "Ratio run by run (each castvault run against the ffmpeg runs right after it), median [runs]:"
  echo
  printf '%s' "$pair_notes"
  echo
  echo "ffmpeg by its own transcode time (-benchmark rtime: no process start, no probing):"
  echo
  printf '%s' "$rtime_notes"
  echo
  echo "Replay cache, 1920x1080 at $(c video_kbps) kbit/s + AAC $(c audio_kbps) kbit/s ($(c audio_frame_bytes)-byte frames), VideoCacheMs 60000:"
  echo
  echo "| measure | after 60 s (cache full) | after 90 s (trimming) |"
  echo "|---|---|---|"
  echo "| payload bytes held | $(c full60_payload_mb) MB ($(c full60_entries) entries) | $(c steady_payload_mb) MB |"
  echo "| malloc'd growth (mallinfo2) | $(c full60_malloc_growth_mb) MB, **+$(c full60_malloc_overhead_pct) %** [$(runs full60_malloc_overhead_pct)] | $(c steady_malloc_growth_mb) MB, **+$(c steady_malloc_overhead_pct) %** [$(runs steady_malloc_overhead_pct)] |"
  echo "| resident set growth | $(c full60_rss_growth_mb) MB, +$(c full60_rss_overhead_pct) % | $(c steady_rss_growth_mb) MB, +$(c steady_rss_overhead_pct) % |"
  echo "| bookkeeping per cached packet | $(c full60_bytes_per_entry) bytes | $(c steady_bytes_per_entry) bytes |"
  echo
  echo "| playback clip of the last 30 s (stream going on live) | |"
  echo "|---|---|"
  echo "| StartPlayback to file-done callback | **$(c clip_latency_s) s** [$(runs clip_latency_s)] |"
  echo "| CPU time of the process meanwhile (the clip's writing, and the replay) | $(c clip_cpu_ms) ms |"
  echo "| StartPlayback call itself | $(c clip_call_ms) ms |"
  echo "| clip | $(c clip_video) video + $(c clip_audio) audio frames, $(c clip_span_s) s; ffprobe: $clip_probe; decode errors: $decode_errors |"
  echo
  echo "Clips while the host pushes 1920x1080 pictures at 30 fps through PushFrameToEncoder (x264, 6 Mbit/s, a"
  echo "tone as audio, 35 s cache), $live_rounds pairs of 0.5 s windows: a playback clip of the last 30 s, then"
  echo "none, in turns:"
  echo
  echo "| measure | median of runs [runs] | target |"
  echo "|---|---|---|"
  echo "| playback clip: StartPlayback to file-done, median of the run's $(c live_playbacks) clips | **$(c live_playback_ms_median) ms** [$(runs live_playback_ms_median)] | < 250 ms |"
  echo "| the same, slowest clip of the run | $(c live_playback_ms_max) ms [$(runs live_playback_ms_max)] | |"
  echo "| extended highlight: file-done after its end on the host's clock (negative: before it) | $(c live_highlight_ms_median) ms, slowest $(c live_highlight_ms_max) ms [$(runs live_highlight_ms_max)] | < 250 ms |"
  echo "| PushFrameToEncoder while a clip is written: median / p99 ($(c push_clip_n) pictures) | $(c push_clip_ms_median) / $(c push_clip_ms_p99) ms | |"
  echo "| PushFrameToEncoder without a clip: median / p99 ($(c push_idle_n) pictures) | $(c push_idle_ms_median) / $(c push_idle_ms_p99) ms | |"
  echo "| with a clip / without: median | **$(c push_median_ratio)** [$(runs push_median_ratio)] | ≤ 1.10 |"
  echo "| with a clip / without: p99 | **$(c push_p99_ratio)** [$(runs push_p99_ratio)] | ≤ 1.10 |"
  echo "| pictures that overran their 33 ms slot | $(c late) [$(runs late)] | |"
  echo "| last clip of the first run | $(c live_clip_span_s) s of video; ffprobe: $live_probe; decode errors: $live_decode_errors |"
  echo
  echo "Live recording 1280x720, 30 fps, 3 Mbit/s, with a 440 Hz tone as audio, $rt_seconds s window:"
  echo
  echo "| CPU, share of one core | picture thread (conversion, x264 calls) | x264 threads | AAC thread | muxing thread | PushFrameToEncoder median / p99 | late pictures | file |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| **$(median <<<"$rt_cpu") %** [${rt_cpu# }] | $(median <<<"$rt_thread") % | $(median <<<"$rt_enc") % | $(median <<<"$rt_aac") % | $(median <<<"$rt_mux") % | $(median <<<"$rt_median") / $(median <<<"$rt_p99") ms | $(median <<<"$rt_late") | $(median <<<"$rt_video") video + $(median <<<"$rt_audio") audio frames |"
  if [ -n "$video_table" ]; then
    echo
    echo "Encode loop alone (bench/video/run.sh: VideoEncodeThread::WriteVideoFrame, no file), ffmpeg to -f null:"
    echo
    echo "| size | encoder | fps | castvault ratio | CPU ms/picture |"
    echo "|---|---|---|---|---|"
    echo "$video_table"
  fi
  if [ -n "$mp4_table" ]; then
    echo
    echo "Muxing (mp4_bench, medians of $repeat repetitions):"
    echo
    echo "| benchmark | wall | CPU (calling thread) | counters |"
    echo "|---|---|---|---|"
    echo "$mp4_table"
  fi
  if [ -n "$finish_table" ]; then
    echo
    echo "Crash-safe finish (crash_safe_bench, one run; each file written as fast as the disk takes it and deleted after its row):"
    echo
    echo "| length | file | plain close (faststart) | plain close + fsync | crash-safe StopRecord -> done | index | peak disk during the finish |"
    echo "|---|---|---|---|---|---|---|"
    echo "$finish_table"
    echo
    echo "$finish_ratio (target: the 4 h finish under 1 s and within 2x of the 1 min finish)"
  fi
  if [ -n "$gpu_rows" ]; then
    echo
    echo "GPU encoder paths, 1920x1080, $gpu_pictures pictures (BGRA textures of the host's device; the"
    echo "software path pushes the same pictures as BGRA in memory in the same run). CPU ms per picture"
    echo "of the calling thread; the stand-in's own encoding is left out of the overhead; share = overhead"
    echo "/ software CPU per picture:"
    echo
    echo "| path | stand-in runtime | software path CPU ms/picture | path CPU ms/picture | of which the stand-in's encoding | path overhead ms/picture | share | target |"
    echo "|---|---|---|---|---|---|---|---|"
    printf '%s' "$gpu_rows"
    echo
    printf '%s' "$gpu_notes"
  fi
  if [ -n "$cuda_rows" ]; then
    echo
    echo "CUDA encoder path (cuda_path_bench, $gpu_pictures pictures 1920x1080 I420): software x264 veryfast against"
    echo "CNvEncoder on the stand-ins (upload, interpreted InterleaveUV kernel, NVENC on x264 ultrafast);"
    echo "target: the CUDA path within 2x the software path's wall time per picture."
    echo
    echo "| run | software ms/picture wall / CPU | CUDA path ms/picture wall / CPU | kernel ms (share of path) | stand-in x264 ms | ratio |"
    echo "|---|---|---|---|---|---|"
    printf '%s' "$cuda_rows"
  fi
} | tee "$results/summary.md"
echo "raw outputs: $results" >&2
