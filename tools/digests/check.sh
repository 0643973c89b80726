#!/usr/bin/env bash
# Runs every digests build on every CPU path it can take here and compares each output with the
# expected lines; fails on any difference. Arguments: the build directory, the expected file.
set -uo pipefail
dir=$1 expected=$2
failed=0
run() {
  local label=$1
  shift
  local out
  if ! out=$("$@"); then
    echo "digests: $label did not run" >&2
    failed=1
  elif ! diff -u --label expected --label "$label" "$expected" <(printf '%s\n' "$out"); then
    failed=1
  else
    echo "digests: $label agrees"
  fi
}
for compiler in gcc clang; do
  for path in portable avx2 avx512; do
    # A path the CPU lacks is left out (the library would take another one).
    if [ "$(CORVALITH_SIMD=$path "$dir/$compiler/digests" --path)" != "$path" ]; then
      echo "digests: $compiler $path skipped (this CPU has no $path)"
      continue
    fi
    run "$compiler $path" env CORVALITH_SIMD=$path "$dir/$compiler/digests"
  done
done
run "gcc arm64 (qemu)" "${QEMU:-qemu-aarch64-static}" "$dir/arm64/digests"
exit $failed
