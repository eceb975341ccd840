#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, then prints every ratio
# the README's benchmark section lists, each with its goal as met or NOT
# met (a few figures are shown for reference only): the median CPU time of
# a path over the median of its yardstick, both measured in the same run
# with the repetitions of all benchmarks interleaved (the machine may be
# busy: a ratio of two medians taken side by side holds better than any one
# time). The last line counts the goals not met; the exit status is 0
# whatever it says.
#
#   scripts/bench.sh                 all benchmarks
#   scripts/bench.sh motion bridge   only these (motion, bridge, filters,
#                                    wireless, recordlog, schedule, record,
#                                    still, kernel; wireless is the MJPG
#                                    decoder and the whole driver, record
#                                    the chain against ffmpeg and fed by
#                                    the driver against the DirectShow-level
#                                    source)
#
# Environment: BENCH_BUILD (build folder, default build-bench),
# BENCH_REPETITIONS (default 15), BENCH_MIN_TIME (seconds a repetition,
# default 0.1), BENCH_CMAKE_ARGS (more arguments for cmake), BENCH_JOBS
# (parallel build jobs, default the number of CPUs), BENCH_CPU (a
# CPU number to pin the runs to with taskset), BENCH_RECORD_ROUNDS (turns
# each feed takes in record_driver_bench, default 5). The JSON of every run
# stays in $BENCH_BUILD/bench-results, with each program's output beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD:-build-bench}
repetitions=${BENCH_REPETITIONS:-15}
min_time=${BENCH_MIN_TIME:-0.1}
all=(motion bridge filters wireless recordlog schedule record still kernel)
chosen=("$@")
[ ${#chosen[@]} -eq 0 ] && chosen=("${all[@]}")

target_of() {
    case "$1" in
    motion) echo motion_bench ;;
    bridge) echo bridge_codec_bench ;;
    filters) echo filters_overlay_bench ;;
    wireless) echo wireless_mjpg_bench wireless_driver_bench ;;
    recordlog) echo recordlog_bench ;;
    schedule) echo schedule_bench ;;
    record) echo record_bench record_driver_bench ;;
    still) echo still_transfer_bench ;;
    kernel) echo kernel_bench ;;
    *) echo "unknown benchmark: $1 (one of: ${all[*]})" >&2; exit 2 ;;
    esac
}

targets=()
for name in "${chosen[@]}"; do
    read -r -a named <<< "$(target_of "$name")"
    targets+=("${named[@]}")
done

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMWARD_BENCH=ON -DCAMWARD_TESTS=OFF \
    "${launcher[@]}" ${BENCH_CMAKE_ARGS:-} > /dev/null
# The build's lines go to standard error: standard output holds the ratios.
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target "${targets[@]}" >&2

results="$build/bench-results"
mkdir -p "$results"
pin=()
[ -n "${BENCH_CPU:-}" ] && pin=(taskset -c "$BENCH_CPU")
export QT_QPA_PLATFORM=offscreen
for target in "${targets[@]}"; do
    echo "== $target" >&2
    if [ "$target" = record_bench ] || [ "$target" = record_driver_bench ]; then
        # Whole recordings: their own counters hold the ratio.
        "${pin[@]}" "$build/bin/$target" --benchmark_out="$results/$target.json" --benchmark_out_format=json \
            > "$results/$target.log" 2>&1
    else
        "${pin[@]}" "$build/bin/$target" --benchmark_repetitions="$repetitions" \
            --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
            --benchmark_out="$results/$target.json" --benchmark_out_format=json > "$results/$target.log" 2>&1
    fi
done

python3 - "$results" "${targets[@]}" <<'EOF'
import json, os, statistics, sys

results, targets = sys.argv[1], sys.argv[2:]

# Each line: label, path, yardstick, goal (the ratio not to pass; None: a
# figure shown for reference). The goals are those of the README's table.
def overlay(scene, fmt):
    return ("CaptionStamp %s, %s / libyuv I420Blend" % (scene, fmt), "Overlay/%s/%s" % (scene, fmt),
            "Libyuv/%s" % scene, 1.0)

def mjpg(size, tables, fmt):
    # At quality 75 the planar outputs, and RGB24 at the large size, are to
    # be as quick as TurboJPEG; the rest within a tenth of it.
    tight = (tables == "q75" and fmt != "RGB24") or (fmt == "RGB24" and size == "1280x1024")
    return ("MJPG %s %s %s / TurboJPEG%s" % (size, tables, fmt, "" if fmt == "RGB24" else " + libyuv"),
            "Mjpg/%s/%s/%s" % (size, tables, fmt), "Turbo/%s/%s/%s" % (size, tables, fmt), 1.0 if tight else 1.1)

PAIRS = {
    "motion_bench": [
        ("AlertRelay I420 -> RGB24, 720x576", "BM_I420ToRGB24Convert/720", "BM_I420ToRGB24Libyuv/720", 1.2),
        ("AlertRelay I420 -> RGB24, 1440x1152", "BM_I420ToRGB24Convert/1440", "BM_I420ToRGB24Libyuv/1440", 1.2),
        ("change level with mask / memcpy, 720x576", "BM_ChangeLevelMask/720", "BM_Memcpy/720", 2.0),
        ("change level with mask / memcpy, 1440x1152", "BM_ChangeLevelMask/1440", "BM_Memcpy/1440", 2.0),
        ("change level, whole frame / memcpy, 720x576", "BM_ChangeLevelWholeFrame/720", "BM_Memcpy/720", None),
    ],
    "bridge_codec_bench": [
        ("flash ConvertYuv420ToRgb24 / libyuv I420ToRGB24, 640x480", "BM_ConvertYuv420/in_use", "BM_Libyuv420", 1.5),
        ("flash ConvertYuy2ToRgb24 / libyuv YUY2ToARGB, 640x480", "BM_ConvertYuy2/in_use", "BM_LibyuvYuy2", 1.5),
        ("  the same, SSE2 kernel (planar)", "BM_ConvertYuv420/sse2", "BM_Libyuv420", None),
        ("  the same, SSE2 kernel (interleaved)", "BM_ConvertYuy2/sse2", "BM_LibyuvYuy2", None),
        ("LumacordCap conversion step to RGB24 / libyuv I420ToRGB24, 640x480", "BM_ConvertRgb/in_use/format:0",
         "BM_LibyuvRgb/format:0", 1.5),
        ("LumacordCap conversion step to RGB555 / libyuv I420ToARGB1555", "BM_ConvertRgb/in_use/format:1",
         "BM_LibyuvRgb/format:1", 1.5),
    ] + [
        ("LumacordCap capture engine, decode + %s / memcpy of the %s frame, 640x480" % (name, name),
         "BM_CaptureFrame/format:%d" % code, "BM_MemcpyFrame/format:%d" % code, None)
        for code, name in enumerate(("RGB24", "RGB555", "YUY2", "I420"))
    ],
    "filters_overlay_bench": [
        overlay(scene, fmt) for scene in ("Stamps", "FullFrame", "Translucent") for fmt in ("RGB24", "YUY2", "I420")
    ],
    "wireless_mjpg_bench": [
        mjpg(size, tables, fmt)
        for size in ("640x480", "1280x1024") for tables in ("bridge-tables", "q75") for fmt in ("RGB24", "I420", "YUY2")
    ],
    "wireless_driver_bench": [
        ("wireless driver, JPEG frame 640x480 to %s / TurboJPEG %s" % (fmt, "BGR" if fmt == "RGB24" else "YUV planes"),
         "Driver/jpeg/%s/process_time/real_time" % fmt, "Turbo/%s/process_time/real_time" % fmt, 1.3)
        for fmt in ("I420", "RGB24")
    ] + [
        ("wireless driver, raw YUY2 frame 640x480 to %s / TurboJPEG on the JPEG frame" % fmt,
         "Driver/raw/%s/process_time/real_time" % fmt, "Turbo/%s/process_time/real_time" % fmt, None)
        for fmt in ("I420", "RGB24")
    ],
    "recordlog_bench": [
        # The recent list reads only the rows it shows: flat in the log.
        ("recent-files list, 10 000 rows / 1 000 rows", "BM_LoadRecentFiles/10000", "BM_LoadRecentFiles/1000", 2.0),
        ("recent-files list, 100 000 rows / 1 000 rows", "BM_LoadRecentFiles/100000", "BM_LoadRecentFiles/1000", 2.0),
    ] + [
        ("log window, %s rows / SQLite reading them" % label, "BM_LoadLog/%d" % rows,
         "BM_SqliteReadsTheRows/%d" % rows, 3.0)
        for rows, label in ((1000, "1 000"), (10000, "10 000"), (100000, "100 000"))
    ],
    "schedule_bench": [
        # n log n: ten times the rows may cost at most 10 x log(1000)/log(100)
        # = 15 times as much (quadratic would be 100).
        ("schedule status refresh, 1000 rows / 100 rows", "BM_RefreshStatus/1000", "BM_RefreshStatus/100", 15.0),
        ("schedule timing scan / reading the row texts, 1000 rows", "BM_TickTimingScan/1000", "BM_ReadRowTexts/1000",
         None),
    ],
    "still_transfer_bench": [
        ("StillSource memory transfer 640x480, 1920-byte strips / libyuv RAWToRGB24 flipped",
         "BM_MemoryTransfer/1920", "BM_LibyuvSwapAndFlip", 1.5),
        ("StillSource memory transfer 640x480, 76800-byte strips / libyuv RAWToRGB24 flipped",
         "BM_MemoryTransfer/76800", "BM_LibyuvSwapAndFlip", 1.5),
        ("  the same, SSE2 swap", "BM_MemoryTransferSse2/76800", "BM_LibyuvSwapAndFlip", None),
        ("StillSource native transfer 640x480 / memcpy of the picture", "BM_NativeTransfer", "BM_Memcpy", 20.0),
    ],
    "kernel_bench": [
        ("64x48 picture through USB host, stream driver and client / copying it out of its packets",
         "BM_SamplePicture/process_time/real_time", "BM_MemcpyPicture/process_time/real_time", None),
        ("DPC queued, run and waited for / condition-variable hand-over", "BM_DpcRoundTrip/process_time/real_time",
         "BM_CondvarRoundTrip/process_time/real_time", None),
    ],
}

# Whole recordings, whose own counters hold the ratio: what it is, and the
# goal of its cpu_ratio (no frame may be dropped either).
RECORDINGS = {
    "record_bench": ("recording / the ffmpeg command line, CPU per frame", 1.25),
    "record_driver_bench": ("recording from the driver / from the DirectShow-level source", 1.3),
}

def medians(path):
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        times.setdefault(name, []).append(b["cpu_time"] * scale)
    return {name: statistics.median(values) for name, values in times.items()}, data

def show(seconds):
    return "%.3f ms" % (seconds * 1e3) if seconds >= 1e-4 else "%.1f us" % (seconds * 1e6)

failed = 0
# The labels' column, as wide as the longest.
W = max(len(line[0]) for lines in PAIRS.values() for line in lines)

def verdict(value, goal, form="%.2f"):
    global failed
    if goal is None:
        return "  (for reference)"
    failed += value > goal
    return ("  goal <= " + form + ": %s") % (goal, "met" if value <= goal else "NOT met")

for target in targets:
    path = os.path.join(results, target + ".json")
    if not os.path.exists(path):
        continue
    times, data = medians(path)
    print("\n%s" % target)
    if target in RECORDINGS:
        label, goal = RECORDINGS[target]
        shown = ("cpu_ratio", "cpu_ms_per_frame", "ffmpeg_cpu_ms_per_frame", "driver_cpu_ms_per_frame",
                 "source_cpu_ms_per_frame", "frames_dropped", "source_frames_dropped", "camera_cpu_ms_per_frame",
                 "paint_cpu_ms_per_frame", "host_cpu_ratio", "width", "height")
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                print("  %-*s %s" % (W, b["name"], b.get("error_message", "failed")))
                failed += 1
                continue
            print("  %-*s %s" % (W, b["name"], "  ".join("%s=%.3g" % (k, b[k]) for k in shown if k in b)))
            if "cpu_ratio" in b:
                print("  %-*s %6.2f%s" % (W, label, b["cpu_ratio"], verdict(b["cpu_ratio"], goal)))
            if "frames_dropped" in b:
                print("  %-*s %6d%s" % (W, "frames dropped", b["frames_dropped"], verdict(b["frames_dropped"], 0, "%d")))
            if "host_cpu_ratio" in b:
                print("  %-*s %6.2f" % (W, "  the same without the simulated cameras' own work", b["host_cpu_ratio"]))
        continue
    for label, path_name, yardstick, goal in PAIRS.get(target, []):
        if path_name not in times or yardstick not in times:
            # A goal that was not measured is not met.
            print("  %-*s (not measured)%s" % (W, label, "" if goal is None else "  goal <= %.2f: NOT met" % goal))
            failed += goal is not None
            continue
        ratio = times[path_name] / times[yardstick]
        print("  %-*s %6.2f  (%s / %s)%s" % (W, label, ratio, show(times[path_name]), show(times[yardstick]),
                                             verdict(ratio, goal)))
print("\n%d goal(s) not met" % failed)
EOF
