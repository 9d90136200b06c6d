#!/bin/sh
# Command-line tests of the peaklet tool: exit status and messages.
#
#   tests/tool_cli.sh TOOL SOURCE_DIR PART
#
# PART: usage, files, formats, fullfs (writes into a small tmpfs; exits 77,
# skipped, where no tmpfs can be mounted) or readme (the README's example).
set -u
tool=$1
src=$2
part=$3
roofs="$src/data/roofs1.jpg"
box="$src/data/box.pgm"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect STATUS PATTERN ARG...: runs the tool with ARG...; checks its exit
# status and that standard error matches the extended regular expression
# (an empty PATTERN checks only the status).
expect() {
  want=$1
  pattern=$2
  shift 2
  "$tool" "$@" >"$tmp/out" 2>"$tmp/err"
  got=$?
  if [ "$got" -ne "$want" ]; then
    fail "peaklet $* exited with $got, not $want; standard error:"
    cat "$tmp/err"
  elif [ -n "$pattern" ] && ! grep -Eq -- "$pattern" "$tmp/err"; then
    fail "peaklet $*: standard error does not match '$pattern':"
    cat "$tmp/err"
  fi
}

# usage PATTERN ARG...: a usage error, with the hint to --help.
usage() {
  pattern=$1
  shift
  expect 2 "$pattern" "$@"
  grep -q "Try 'peaklet --help'" "$tmp/err" || fail "peaklet $*: no hint to --help"
}

usage_tests() {
  usage 'no image given'
  usage "unknown option '--bogus'" --bogus "$box"
  usage "unknown option '-x'" -x "$box"
  usage "option -t needs a value" "$box" -t
  usage "option --quiet takes no value" --quiet=1 "$box"
  for types in 0 15 abc 1,,2 1, -1 2.5; do
    usage "--types: '.*' is no region type id" -t "$types" "$box"
  done
  usage "type 2 is given twice" --types=1,2,2 "$box"
  usage "--format: unknown format 'xml'" -f xml "$box"
  for scale in nan -1 0 inf 1e999 x 1e300 1e-7 2e6; do
    usage "--scale needs a positive number" --scale "$scale" "$box"
  done
  usage "--bits16: unknown reduction 'medium' \(high, stretch\)" --bits16 medium "$box"
  for size in -5 1.5 99999999999 ''; do usage "--min-size needs a whole number" --min-size "$size" "$box"; done
  for area in 0 1.5 -0.1 nan; do usage "--max-area needs a fraction" --max-area "$area" "$box"; done
  for margin in 300 -1 inf; do usage "--min-margin needs a number" --min-margin "$margin" "$box"; done
  usage "--min-margin with --relative is a percentage" --relative --min-margin 150 "$box"
  usage "--min-areadiff needs a number >= 0" --min-areadiff -0.1 "$box"
  for method in 5 -1; do usage "--nms-method needs a method 0..4" --nms-method "$method" "$box"; done
  for delta in 0 256 1.5 x ''; do usage "--delta needs a whole number in \[1, 255\]" --delta "$delta" "$box"; done
  for v in -0.1 nan inf x; do usage "--max-variation needs a number >= 0" --max-variation "$v" "$box"; done
  for v in -0.1 1.5 nan; do usage "--min-diversity needs a fraction in \[0, 1\]" --min-diversity "$v" "$box"; done
  for jobs in -1 x 1.5 ''; do usage "--jobs needs a whole number >= 0" --jobs "$jobs" "$box"; done
  usage "--jobs needs a whole number >= 0" -j -2 "$box"
  usage "unknown placeholder \{foo\}" -o "$tmp/{foo}.txt" "$box"
  usage "--overlay: unknown placeholder \{type\}" --overlay "$tmp/{type}.png" "$box"
  # Several outputs into one file.
  usage "would be written to '$tmp/out.txt'" -o "$tmp/out.txt" "$box"
  usage "would be written to '$tmp/box.txt'" -o "$tmp/{name}.txt" "$box"
  usage "would be written to '$tmp/1.txt'" -t 1 -o "$tmp/{type}.txt" "$box" "$roofs"
  mkdir -p "$tmp/a" "$tmp/b"
  cp "$box" "$tmp/a/x.pgm"
  cp "$box" "$tmp/b/x.pgm"
  usage "would be written to" -o "$tmp/{name}-{type}.txt" "$tmp/a/x.pgm" "$tmp/b/x.pgm"
  usage "the overlay of .* would be written to" --overlay "$tmp/o.png" "$box" "$roofs" -o "$tmp/{name}{type}"
  usage "format ell has no count line" -f ell "$box"
  usage "\{type\} does not go with format json" -f json -o "$tmp/{name}-{type}.json" "$box"
  usage "would be written to '$tmp/all.oxford'" -f oxford -o "$tmp/all.oxford" "$box" "$roofs"
  usage "standard input \('-'\) can be read only once" -q - "$box" -
  [ ! -e "$tmp/out.txt" ] || fail "a refused run wrote output"

  expect 0 '' --help
  grep -q '^Usage: peaklet \[OPTIONS\] IMAGE' "$tmp/out" || fail "--help prints no usage"
  expect 0 '' -h
  expect 0 '' --version
  grep -Eq '^peaklet [0-9]+\.[0-9]+\.[0-9]+$' "$tmp/out" || fail "--version prints no version"
}

files_tests() {
  : >"$tmp/empty.png"
  echo "this is no picture" >"$tmp/text.jpg"
  "$tool" -q -t 1 -o /dev/null --overlay "$tmp/good.png" "$box" || fail "could not write a PNG"
  head -c 2000 "$tmp/good.png" >"$tmp/truncated.png"
  head -c 5000 "$roofs" >"$tmp/truncated.jpg"
  head -c 5000 "$box" >"$tmp/truncated.pgm"
  cp "$roofs" "$tmp/corrupt.jpg"
  head -c 3000 /dev/zero | tr '\0' '\377' |
    dd of="$tmp/corrupt.jpg" bs=1 seek=20000 conv=notrunc 2>/dev/null
  expect 1 "cannot read '$tmp/missing.png': No such file or directory" "$tmp/missing.png"
  expect 1 "cannot read '$tmp/empty.png': empty file" "$tmp/empty.png"
  expect 1 "cannot read '$tmp/text.jpg': not a PNG, JPEG, TIFF or binary PGM/PPM image" "$tmp/text.jpg"
  expect 1 "cannot read '$tmp/truncated.png': PNG: " "$tmp/truncated.png"
  expect 1 "cannot read '$tmp/truncated.jpg': JPEG: " "$tmp/truncated.jpg"
  expect 1 "cannot read '$tmp/truncated.pgm': PNM: file is truncated" "$tmp/truncated.pgm"
  expect 1 "cannot read '$tmp/corrupt.jpg': JPEG: " "$tmp/corrupt.jpg"
  for huge in huge.png huge.jpg huge.pgm; do
    expect 1 "cannot read '.*$huge': .*image too large" "$src/tests/data/tool/$huge"
  done
  expect 1 "cannot read '$tmp': Is a directory" "$tmp"
  # What is no image is refused from its first bytes, not read to its end.
  expect 1 "cannot read '/dev/zero': not a PNG, JPEG, TIFF or binary PGM/PPM image" /dev/zero
  "$tool" -q - </dev/zero 2>"$tmp/err"
  [ $? -eq 1 ] && grep -q "cannot read standard input: not a PNG" "$tmp/err" ||
    fail "standard input from /dev/zero: $(cat "$tmp/err")"

  # A bad image among good ones: the others are still processed.
  expect 1 "cannot read '$tmp/empty.png'" -q -o "$tmp/{name}-{type}.txt" "$tmp/empty.png" "$box"
  [ -s "$tmp/box-1.txt" ] && [ -s "$tmp/box-2.txt" ] || fail "the good image was not processed"

  expect 1 "cannot write '/dev/full': No space left on device" -q -t 1 -o /dev/full "$box"
  expect 1 "cannot write '/dev/full'" -q -t 1 --overlay /dev/full "$box" -o /dev/null
  "$tool" -q -t 1 "$box" >/dev/full 2>"$tmp/err"
  [ $? -eq 1 ] && grep -q "cannot write standard output: No space left on device" "$tmp/err" ||
    fail "a failed write to standard output is not reported"

  # Missing output folders are made before anything is detected; a folder
  # that cannot be made stops the run before any detection.
  expect 0 '' -q -t 1 -o "$tmp/none/deeper/{name}.txt" --overlay "$tmp/pictures/{name}.png" "$box"
  [ -s "$tmp/none/deeper/box.txt" ] && [ -s "$tmp/pictures/box.png" ] ||
    fail "missing output folders were not made"
  : >"$tmp/plain"
  expect 1 "cannot create the folder '$tmp/plain' for '$tmp/plain/sub/box.txt': Not a directory" \
    -t 1 -o "$tmp/plain/sub/{name}.txt" "$box"
  ! grep -q "regions in" "$tmp/err" || fail "detection ran although an output folder could not be made"
  mkdir "$tmp/folder.txt"
  expect 1 "cannot write '$tmp/folder.txt': Is a directory" -t 1 -o "$tmp/folder.txt" "$box"
  ! grep -q "regions in" "$tmp/err" || fail "detection ran although an output is a folder"

  # Symbolic links: one to a file that does not exist yet stays a link and
  # gets that file made; a loop of links stops the run before any detection.
  mkdir "$tmp/links"
  ln -s target.txt "$tmp/links/dangling.txt"
  expect 0 '' -q -t 1 -o "$tmp/links/dangling.txt" "$box"
  [ -L "$tmp/links/dangling.txt" ] && [ -s "$tmp/links/target.txt" ] ||
    fail "a link to a file not made yet was replaced, or its file not made"
  ln -s loop2 "$tmp/links/loop1"
  ln -s loop1 "$tmp/links/loop2"
  expect 1 "cannot write '$tmp/links/loop1': Too many levels of symbolic links" -t 1 \
    -o "$tmp/links/loop1" "$box"
  ! grep -q "regions in" "$tmp/err" || fail "detection ran although an output is a loop of links"

  # SIGTERM ends the tool by that signal (here while it waits for its input)
  # and leaves no file behind.
  mkdir "$tmp/signal"
  mkfifo "$tmp/signal/fifo"
  sleep 30 >"$tmp/signal/fifo" &
  writer=$!
  "$tool" -q -t 1 -o "$tmp/signal/{name}.txt" - <"$tmp/signal/fifo" &
  reader=$!
  sleep 0.5
  kill -TERM "$reader"
  wait "$reader"
  status=$?
  kill "$writer" 2>/dev/null
  [ "$status" -eq 143 ] || fail "SIGTERM: exit status $status, not 143 (killed by SIGTERM)"
  [ "$(ls -A "$tmp/signal")" = "fifo" ] || fail "SIGTERM left files: $(ls -A "$tmp/signal")"

  # Standard input, read once, named stdin.
  "$tool" -q -t 1 -f rle "$box" >"$tmp/file.rle"
  "$tool" -q -t 1 -f rle - <"$box" >"$tmp/stdin.rle" || fail "reading standard input failed"
  cmp -s "$tmp/file.rle" "$tmp/stdin.rle" || fail "standard input gives other regions than the file"
  expect 0 '' -q -t 1 -f rle -o "$tmp/in/{name}.rle" - <"$box"
  cmp -s "$tmp/file.rle" "$tmp/in/stdin.rle" || fail "{name} of standard input is not stdin"
  expect 1 "cannot read standard input: empty file" -q - </dev/null

  # TIFF files (from the fuzz seeds): read, or refused by what they hold; the
  # other images go on.
  corpus="$src/fuzz/corpus/decode"
  expect 0 "grey8.tif: 7 x 5, grey" -t 1 -o /dev/null "$corpus/grey8.tif"
  expect 0 "rgb16-planes-tiles-be.tif: 19 x 17, colour" -t 1 -o /dev/null --bits16 stretch \
    "$corpus/rgb16-planes-tiles-be.tif"
  expect 1 "cannot read '$corpus/cmyk.tif': CMYK TIFF is not supported" -q -o "$tmp/t/{name}-{type}" \
    "$corpus/cmyk.tif" "$box"
  [ -s "$tmp/t/box-1" ] || fail "the image after a refused TIFF was not processed"
  expect 1 "cannot read '$corpus/float32.tif': TIFF with floating-point samples is not supported" \
    "$corpus/float32.tif"
}

formats_tests() {
  # Each format's frame: gf header and trailer, a count line, or six numbers per line.
  for format in gf boundary rle aff ell; do
    "$tool" -q -t 2 -f "$format" "$box" >"$tmp/$format.txt" || fail "format $format failed"
  done
  head -n 1 "$tmp/gf.txt" | grep -q '^Format num reg_id mini thresh margin min_y min_x area border Pointset$' ||
    fail "gf has no header"
  [ "$(tail -n 1 "$tmp/gf.txt")" = "@" ] || fail "gf has no trailer"
  for format in boundary rle aff; do
    count=$(head -n 1 "$tmp/$format.txt")
    lines=$(($(wc -l <"$tmp/$format.txt") - 1))
    [ "$count" -gt 0 ] && [ "$count" -eq "$lines" ] || fail "$format: count $count, $lines lines"
  done
  awk 'NR > 1 && NF != 7 { bad = 1 } END { exit bad }' "$tmp/aff.txt" || fail "aff lines"
  awk 'NF != 6 { bad = 1 } END { exit bad }' "$tmp/ell.txt" || fail "ell lines"
  [ "$(wc -l <"$tmp/ell.txt")" -eq "$(head -n 1 "$tmp/aff.txt")" ] || fail "ell and aff differ in count"
  # --scale multiplies the ellipse matrix A.
  "$tool" -q -t 2 -f aff --scale 2 "$box" >"$tmp/aff2.txt"
  awk 'NR == 2 { print $3 * 2 }' "$tmp/aff.txt" >"$tmp/a1"
  awk 'NR == 2 { print $3 }' "$tmp/aff2.txt" >"$tmp/a2"
  awk '{ getline b < "'"$tmp/a2"'"; d = $1 - b; if (d < 0) d = -d; exit d > 1e-4 * $1 }' "$tmp/a1" ||
    fail "--scale 2 does not double A"

  # Placeholders: one file per image and type.
  expect 0 '\[2 of 2\]' -t 1,4 -o "$tmp/{name}_t{type}.txt" "$box" "$roofs"
  for f in box_t1 box_t4 roofs1_t1 roofs1_t4; do
    [ -s "$tmp/$f.txt" ] || fail "{name}/{type} did not give $f.txt"
  done
  grep -Eq '^  type  4 MSER- redblue +: +[0-9]+ regions in [0-9.]+ s$' "$tmp/err" ||
    fail "no summary line with region count and time"
  # Several outputs on standard output follow each other.
  "$tool" -q -t 1,2 "$box" >"$tmp/both.txt"
  cat "$tmp/box_t1.txt" >"$tmp/expected.txt"
  "$tool" -q -t 2 "$box" >>"$tmp/expected.txt"
  cmp -s "$tmp/both.txt" "$tmp/expected.txt" || fail "standard output is not the outputs in order"
  expect 0 '' -q -o /dev/null "$box" "$roofs"
  [ ! -s "$tmp/err" ] || fail "-q still writes a summary"
  # Options with values in both spellings, and short options combined.
  expect 0 '' -qt1 --format=rle --min-size=10 --max-area 0.05 --min-margin=5 --nms-method 2 \
    --no-suppress --replace-ext --relative --min-areadiff 0.3 -o "$tmp/opts.txt" "$box"
  [ -s "$tmp/opts.txt" ] || fail "no output with all options"
  # Selection method 4: its parameters reach the detection, json has the variation.
  expect 0 '' -qt1 --format=rle --nms-method 4 --delta 5 -o "$tmp/d5.txt" "$box"
  expect 0 '' -qt1 --format=rle --nms-method 4 --delta=9 --max-variation 0.5 --min-diversity=0.1 \
    -o "$tmp/d9.txt" "$box"
  [ -s "$tmp/d5.txt" ] && ! cmp -s "$tmp/d5.txt" "$tmp/d9.txt" ||
    fail "--delta, --max-variation, --min-diversity change nothing"
  expect 0 '' -qt1 --format=json --nms-method 4 -o "$tmp/m4.json" "$box"
  grep -q '"margin":5,.*"variation":0' "$tmp/m4.json" || fail "no variation in the json of method 4"
  expect 0 '' -qt1 --format=json -o "$tmp/m0.json" "$box"
  ! grep -q '"variation"' "$tmp/m0.json" || fail "variation in the json of method 0"
  # Arguments after -- are images.
  cp "$box" "$tmp/-q.pgm"
  expect 0 '' -t 1 -o /dev/null -- "$tmp/-q.pgm"
}

# Writes into a tmpfs too small for the outputs: a failed file leaves
# nothing behind, neither the file nor its temporary file.
fullfs_tests() {
  mnt="$tmp/small"
  mkdir "$mnt"
  if ! mount -t tmpfs -o size=256k tmpfs "$mnt" 2>/dev/null; then
    echo "SKIP: cannot mount a tmpfs here (needs root); the writer's own tests cover write errors"
    exit 77
  fi
  trap 'umount "$mnt"; rm -rf "$tmp"' EXIT
  leftovers() {
    [ -z "$(ls -A "$mnt")" ] || fail "$1 left files behind: $(ls -A "$mnt")"
  }
  expect 1 "cannot write '$mnt/roofs1.txt': No space left on device" -q -t 1 \
    -o "$mnt/{name}.txt" "$roofs"
  leftovers "a failed output"
  expect 1 "cannot write '$mnt/roofs1.png': No space left on device" -q -t 1 -o /dev/null \
    --overlay "$mnt/{name}.png" "$roofs"
  leftovers "a failed overlay"
  expect 1 "cannot write '$mnt/roofs1.json': No space left on device" -q -f json \
    -o "$mnt/{name}.json" "$roofs"
  leftovers "a failed json document"
  # The output that fits is complete; the one that does not is absent.
  expect 1 "cannot write '$mnt/roofs1.txt'" -q -t 1 -o "$mnt/{name}.txt" "$box" "$roofs"
  "$tool" -q -t 1 "$box" >"$tmp/box.txt"
  cmp -s "$mnt/box.txt" "$tmp/box.txt" || fail "the output that fitted is not complete"
  [ "$(ls -A "$mnt")" = "box.txt" ] || fail "files after the partial run: $(ls -A "$mnt")"
}

# The README's example command, run as written in a fresh folder that has
# the tool in build/tools/ and the bundled images in data/.
readme_tests() {
  line=$(sed -n 's/^    \(build\/tools\/peaklet -t .*\)$/\1/p' "$src/README.md" | head -n 1)
  [ -n "$line" ] || fail "README.md has no example command"
  mkdir -p "$tmp/clone/build/tools"
  ln -s "$tool" "$tmp/clone/build/tools/peaklet"
  ln -s "$src/data" "$tmp/clone/data"
  if ! (cd "$tmp/clone" && sh -c "$line") >"$tmp/out" 2>"$tmp/err"; then
    fail "the README example failed: $line"
    cat "$tmp/err"
  fi
  for f in roofs1-1.ell roofs1-2.ell roofs1.png box-1.ell box-2.ell box.png; do
    [ -s "$tmp/clone/out/$f" ] || fail "the README example did not write out/$f"
  done
}

case "$part" in
  usage) usage_tests ;;
  files) files_tests ;;
  formats) formats_tests ;;
  fullfs) fullfs_tests ;;
  readme) readme_tests ;;
  *) echo "unknown part $part" >&2; exit 2 ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all $part tests passed"
