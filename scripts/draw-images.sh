#!/usr/bin/env bash
# Draws the program's icon, bitmaps and PNG strips with ImageMagick into
# resources/images/. The generated files are committed; run this again after
# changing a drawing and commit the results with it.
#   bash scripts/draw-images.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/resources/images"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Reproducible files: no time stamps or other ancillary chunks.
strip=(-strip -depth 8 -define png:exclude-chunks=date,time)
blue='#1d5fa8'
sky='#4b9be3'
green='#2f9e44'
red='#c92a2a'
amber='#e8a317'
gray='#868e96'

# The logo at 256 pixels: a blue rounded tile, a white disk drive and a green
# arrow going down into it.
logo() {  # $1 = output png
  convert -size 256x256 xc:none \
    -fill "$blue" -draw "roundrectangle 8,8 247,247 44,44" \
    -fill "$sky" -draw "roundrectangle 8,8 247,120 44,44" \
    -fill "$blue" -draw "rectangle 8,90 247,130" \
    -fill white -draw "roundrectangle 40,150 216,220 14,14" \
    -fill "$blue" -draw "rectangle 60,178 150,192" \
    -fill "$green" -draw "circle 190,185 190,197" \
    -fill white -draw "polygon 128,138 78,84 108,84 108,28 148,28 148,84 178,84" \
    -fill "$green" -draw "polygon 128,128 92,92 116,92 116,38 140,38 140,92 164,92" \
    "${strip[@]}" "$1"
}

# Icon 200: 16, 20, 24, 32, 48 and 256 pixels.
logo "$work/logo256.png"
sizes=()
for s in 16 20 24 32 48; do
  convert "$work/logo256.png" -filter Lanczos -resize "${s}x${s}" "${strip[@]}" "$work/logo$s.png"
  sizes+=("$work/logo$s.png")
done
convert "${sizes[@]}" "$work/logo256.png" "$out/kvlo.ico"

# PNG 155, the state strip (16 x 16 each, left to right): 0 idle or running,
# 1 last pass succeeded, 2 last pass failed, 3 job not runnable, 4 backup
# overdue (a clock on amber).
state() {  # $1 = colour, $2 = mark drawing, $3 = output
  convert -size 64x64 xc:none -fill "$1" -stroke white -strokewidth 3 \
    -draw "circle 32,32 32,4" -stroke none -fill white -draw "$2" \
    -filter Lanczos -resize 16x16 "${strip[@]}" "$3"
}
state "$blue" "polygon 32,50 16,32 26,32 26,14 38,14 38,32 48,32" "$work/s0.png"
state "$green" "polygon 14,34 22,26 29,33 44,16 52,24 29,49" "$work/s1.png"
state "$red" "polygon 18,24 24,18 32,26 40,18 46,24 38,32 46,40 40,46 32,38 24,46 18,40 26,32" \
  "$work/s2.png"
state "$gray" "rectangle 28,12 36,38 rectangle 28,44 36,52" "$work/s3.png"
state "$amber" "rectangle 29,13 35,35 polygon 30,30 34,34 47,43 43,47 circle 32,32 32,28" "$work/s4.png"
convert "$work/s0.png" "$work/s1.png" "$work/s2.png" "$work/s3.png" "$work/s4.png" +append \
  "${strip[@]}" PNG32:"$out/states.png"

# PNG 133, the animation strip: eight frames of a blue arc turning around the
# green arrow.
frames=()
for i in 0 1 2 3 4 5 6 7; do
  start=$((i * 45))
  convert -size 64x64 xc:none \
    -fill none -stroke "#c5d9ee" -strokewidth 8 -draw "circle 32,32 32,8" \
    -stroke "$blue" -draw "arc 8,8 56,56 $start,$((start + 120))" \
    -stroke none -fill "$green" -draw "polygon 32,46 20,32 28,32 28,18 36,18 36,32 44,32" \
    -filter Lanczos -resize 16x16 "${strip[@]}" "$work/a$i.png"
  frames+=("$work/a$i.png")
done
convert "${frames[@]}" +append "${strip[@]}" PNG32:"$out/animation.png"

# Bitmap 132, the status popup's background (384 x 80, the popup's size: its
# status line and three lines of detail hold the longest texts of every
# language): a light gradient with a frame and the logo in the picture area.
convert "$work/logo256.png" -filter Lanczos -resize 40x40 "$work/logo40.png"
convert -size 384x80 gradient:'#ffffff'-'#dce9f7' \
  -fill none -stroke "$blue" -draw "rectangle 0,0 383,79" \
  "$work/logo40.png" -geometry +11+14 -composite \
  -background white -alpha remove -type TrueColor BMP3:"$out/popup.bmp"

# Bitmap 134, the popup's close button: normal, hot and pressed, 13 x 13 each.
close() {  # $1 = background, $2 = cross colour, $3 = output
  convert -size 13x13 xc:"$1" -stroke "$2" -strokewidth 2 \
    -draw "line 3,3 9,9" -draw "line 9,3 3,9" "$3"
}
close '#eef4fb' "$blue" "$work/c0.png"
close '#cfe0f3' "$blue" "$work/c1.png"
close "$blue" white "$work/c2.png"
convert "$work/c0.png" "$work/c1.png" "$work/c2.png" +append \
  -type TrueColor BMP3:"$out/close.bmp"

# Bitmap 145, the header bar (800 x 48, wider than any main window): the logo on
# white with a soft band.
convert "$work/logo256.png" -filter Lanczos -resize 36x36 "$work/logo36.png"
convert -size 800x48 xc:white \
  \( -size 800x6 gradient:"$sky"-white \) -geometry +0+42 -composite \
  "$work/logo36.png" -geometry +8+5 -composite \
  -fill "$blue" -draw "rectangle 52,14 56,34" -fill "$sky" -draw "rectangle 60,20 64,34" \
  -fill "$green" -draw "rectangle 68,26 72,34" \
  -background white -alpha remove -type TrueColor BMP3:"$out/header.bmp"

# Bitmaps 181 (a device) and 179 (the mark of an attachable disk), 16 x 16
# with alpha, for the device combo box.
convert -size 64x64 xc:none -fill '#5c6670' -draw "roundrectangle 4,18 60,50 6,6" \
  -fill '#aeb6bf' -draw "roundrectangle 8,22 56,38 4,4" \
  -fill "$green" -draw "circle 50,44 50,47" \
  -filter Lanczos -resize 16x16 -define bmp:format=bmp4 BMP:"$out/device.bmp"
convert -size 64x64 xc:none -fill "$amber" -draw "rectangle 22,6 42,30" \
  -fill '#5c6670' -draw "rectangle 14,30 50,58" -fill white \
  -draw "rectangle 26,12 30,20" -draw "rectangle 34,12 38,20" \
  -filter Lanczos -resize 16x16 -define bmp:format=bmp4 BMP:"$out/attachable.bmp"

# Bitmap 301, the splash window (360 x 200): the logo on a blue gradient with
# a white band below, where the program writes its name.
convert "$work/logo256.png" -filter Lanczos -resize 112x112 "$work/logo112.png"
convert -size 360x200 gradient:"$sky"-"$blue" \
  -fill white -draw "rectangle 0,150 359,199" \
  -fill "$green" -draw "rectangle 0,146 359,149" \
  "$work/logo112.png" -geometry +124+18 -composite \
  -background white -alpha remove -type TrueColor BMP3:"$out/splash.bmp"

echo "images written to $out"
