#!/usr/bin/env bash
# install_and_embed.sh BUILD_DIR HOST_SOURCE
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name libcastvault.so -printf '%h\n' | head -n1)
test -n "$libdir" || { echo "libcastvault.so not installed"; exit 1; }
test -f "$prefix/include/castvault/RecordManager.h" || { echo "headers not installed"; exit 1; }
test -f "$libdir/libAudioNimbus.so" || { echo "libAudioNimbus.so not installed beside the library"; exit 1; }
test -x "$prefix/bin/castvault-demo" || { echo "castvault-demo not installed"; exit 1; }
"$prefix/bin/castvault-demo" --help >/dev/null || { echo "installed castvault-demo does not start"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -o "$prefix/host" "$source" $(pkg-config --cflags --libs castvault)
# Its GPU lags a few milliseconds, as in every test program.
CASTVAULT_SIM_GPU_DELAY_MS=${CASTVAULT_SIM_GPU_DELAY_MS:-4} LD_LIBRARY_PATH="$libdir" "$prefix/host" | tee "$prefix/host.log"
grep -q "embedded host says hello" "$prefix/host.log"
grep -qx "layer reports: 0" "$prefix/host.log" || { echo "the host saw reports of the Direct3D 11 layer"; exit 1; }

# Only the host interface is exported: the factory, RecordManager,
# AudioCacheData and the logging interface they derive from.
symbols=$(nm -D --defined-only -C "$libdir/libcastvault.so" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }')
echo "$symbols" | grep -qx "CreateRecordManager" || { echo "CreateRecordManager not exported"; exit 1; }
leaked=$(echo "$symbols" | grep -v -E '^(CreateRecordManager|RecordManager::|AudioCacheData::|(typeinfo|typeinfo name|vtable) for (RecordManager|AudioCacheData|EncodeCommon::ILog|std::)|std::)' || true)
if [ -n "$leaked" ]; then
  echo "internal symbols exported:"
  echo "$leaked"
  exit 1
fi
# RecordManager's private members stay inside the library.
private=$(echo "$symbols" | grep -E '^RecordManager::(createEncodeThread|getEncmode|OnFileDone|OnWriteFileError|MakeMuxThread|PrepareClip|FinishRecording|SetRecordParams)\(' || true)
if [ -n "$private" ]; then
  echo "private members exported:"
  echo "$private"
  exit 1
fi
echo "install_and_embed: ok"
