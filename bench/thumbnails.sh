#!/usr/bin/env bash
# Thumbnail throughput: 200 photos of 4000 x 3000 pixels (made here with
# ffmpeg) turned into thumbnails of at most 320 pixels by the server's
# in-process path, by vipsthumbnail and by ImageMagick's convert, on the
# same files in the same run: every tool on one thread, then every tool on
# two (a media pass decodes two pictures at once; vips spreads each picture
# over its threads). BENCH_PHOTOS (200) changes the number of photos;
# ORVENTA_BENCH_RELEASE_DIR picks the release build folder of the driver.
source "$(dirname "$0")/lib.sh"

PHOTOS=${BENCH_PHOTOS:-200}
RELEASE_DIR=${ORVENTA_BENCH_RELEASE_DIR:-$BENCH_ROOT/build/release}

"$BENCH_ROOT/scripts/install-deps"
# The two tools to compare with are needed here only.
need=()
command -v vipsthumbnail >/dev/null 2>&1 || need+=(libvips-tools)
[ -x /usr/bin/convert ] || need+=(imagemagick)
if [ "${#need[@]}" -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  bench_log "installing ${need[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
CONVERT=/usr/bin/convert

if [ "${ORVENTA_BENCH_NO_BUILD:-}" != 1 ] || [ ! -f "$RELEASE_DIR/build.ninja" ]; then
  cmake -S "$BENCH_ROOT" -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVENTA_TESTS=OFF >&2
fi
cmake --build "$RELEASE_DIR" --target orventa_thumbnail_bench >&2
DRIVER="$RELEASE_DIR/orventa_thumbnail_bench"

# The photos: moving test pattern with film grain, so that every photo
# differs and compresses like a camera picture (a few MB each).
root="$BENCH_TMP/files"
photos="$root/1/photos"
mkdir -p "$photos"
bench_log "making $PHOTOS photos of 4000x3000"
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=4000x3000:rate=25" \
  -vf "noise=alls=14:allf=t+u" -frames:v "$PHOTOS" -q:v 2 "$photos/photo_%03d.jpg"
files=("$photos"/photo_*.jpg)
names=()
for f in "${files[@]}"; do names+=("photos/$(basename "$f")"); done
bench_log "photos: ${#files[@]}, $(du -sh "$photos" | cut -f1) in all"

# Reads every photo once so the first tool does not pay for a cold cache.
cat "${files[@]}" >/dev/null

now() { date +%s.%N; }
rate() { python3 -c "import sys; n, t = int(sys.argv[1]), float(sys.argv[2]); print('%.2f' % (n / t))" "$@"; }

mkdir -p "$BENCH_TMP/out-orventa" "$BENCH_TMP/out-vips" "$BENCH_TMP/out-magick"

orventa_run() {
  local line
  line=$(ORVENTA_BENCH_WORKERS=$1 "$DRIVER" "$root" 1 "$BENCH_TMP/out-orventa" "${names[@]}")
  sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line"
}
vips_run() {
  local t0 t1
  t0=$(now)
  VIPS_CONCURRENCY=$1 vipsthumbnail --size 320x320 -o "$BENCH_TMP/out-vips/%s.jpg[Q=78]" "${files[@]}"
  t1=$(now)
  python3 -c "print('%.3f' % ($t1 - $t0))"
}

orventa_secs=$(orventa_run 1)
orventa_rate=$(rate "${#files[@]}" "$orventa_secs")
vips_secs=$(vips_run 1)
vips_rate=$(rate "${#files[@]}" "$vips_secs")
orventa2_secs=$(orventa_run 2)
orventa2_rate=$(rate "${#files[@]}" "$orventa2_secs")
vips2_secs=$(vips_run 2)
vips2_rate=$(rate "${#files[@]}" "$vips2_secs")

t0=$(now)
for f in "${files[@]}"; do
  MAGICK_THREAD_LIMIT=1 "$CONVERT" "$f" -thumbnail 320x320 -quality 78 "$BENCH_TMP/out-magick/$(basename "$f")"
done
t1=$(now)
magick_secs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
magick_rate=$(rate "${#files[@]}" "$magick_secs")

echo "thumbnails of ${#files[@]} photos 4000x3000 -> at most 320x320"
printf '  %-34s %8s s  %8s images/s\n' "orventa (in process), 1 thread" "$orventa_secs" "$orventa_rate"
printf '  %-34s %8s s  %8s images/s\n' "vipsthumbnail, 1 thread" "$vips_secs" "$vips_rate"
printf '  %-34s %8s s  %8s images/s\n' "convert -thumbnail 320x320" "$magick_secs" "$magick_rate"
printf '  %-34s %8s s  %8s images/s\n' "orventa, 2 pictures at once" "$orventa2_secs" "$orventa2_rate"
printf '  %-34s %8s s  %8s images/s\n' "vipsthumbnail, 2 threads" "$vips2_secs" "$vips2_rate"
echo "  orventa / vipsthumbnail, 1 thread:  $(bench_ratio "$orventa_rate" "$vips_rate")"
echo "  orventa / vipsthumbnail, 2 threads: $(bench_ratio "$orventa2_rate" "$vips2_rate")"
echo "  orventa / convert:                  $(bench_ratio "$orventa_rate" "$magick_rate")"
bench_row "thumbnails of ${#files[@]} photos vs vipsthumbnail" "$(bench_ratio "$orventa_rate" "$vips_rate")x" ">= 1.0x"
bench_row "thumbnails, 2 threads each, vs vipsthumbnail" "$(bench_ratio "$orventa2_rate" "$vips2_rate")x" ">= 1.0x"
