#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the window's pictures from scratch, byte for byte the same on every run:
#   banner.jpg   1024 x 768 beach picture for the banner box (shown squashed into 528 x 106)
#   zorvane.png  256 x 256 program mark
#   zorvane.ico  the same mark at 16, 32, 48 and 256 pixels
# Everything is drawn here with ImageMagick primitives; no outside picture or font goes in.
#
# The main window keys out pure white (#FFFFFF): such pixels are see-through holes. Every
# picture is therefore capped below white before it is written, and checked after it is read
# back (a JPEG decoder can overshoot near bright edges, so the banner keeps a wider margin).
#
#   assets/make_assets.sh            # writes into the folder of this script
#   IM=/path/to/convert assets/make_assets.sh   # another ImageMagick 6 convert
#   KEEP_TMP=1 assets/make_assets.sh             # keeps the intermediate layers for a look
set -euo pipefail

# ImageMagick 6's own convert: a "convert" earlier on PATH may be something else.
IM="${IM:-/usr/bin/convert}"
"$IM" -version | grep -q ImageMagick || { echo "make_assets: $IM is not ImageMagick" >&2; exit 1; }

# One thread: the seeded noise and the float work then come out the same on every run.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 LC_ALL=C
im() { "$IM" -limit thread 1 "$@"; }

OUT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TMP="$(mktemp -d)"
trap 'if [ -n "${KEEP_TMP:-}" ]; then echo "make_assets: layers kept in $TMP" >&2; else rm -rf "$TMP"; fi' EXIT

# PNG files without time stamps or other chunks that vary between runs.
PNG_CLEAN=(-strip -define png:exclude-chunks=date,time,tIME,tEXt,zTXt,iTXt)

# Brightest value that any picture channel may hold, in percent of the channel's range
# (96% = 244.8 of 255 for the banner; the lossless mark may go up to 98% = 249.9).
BANNER_CAP=96%
MARK_CAP=98%

# ---------------------------------------------------------------------------------------------
# Banner.  Bands from top to bottom: sky 0-345 (45%), sea 346-575 (30%), sand 576-767 (25%).
# The window squashes the picture about 3.7 times more vertically than horizontally, so shapes
# that should look round are drawn tall, and surf lines are drawn thick.
W=1024 H=768 HORIZON=346 SHORE=578

# Sine-wave polyline "x,y x,y ..." from x0 to x1: base + a1*sin(x/p1+f1) + a2*sin(x/p2+f2).
wave() {  # x0 x1 step base a1 p1 f1 a2 p2 f2
  awk -v x0="$1" -v x1="$2" -v st="$3" -v b="$4" -v a1="$5" -v p1="$6" -v f1="$7" \
      -v a2="$8" -v p2="$9" -v f2="${10}" 'BEGIN {
    s = ""
    for (x = x0; x <= x1 + 0.001; x += st) {
      y = b + a1 * sin(x / p1 + f1) + a2 * sin(x / p2 + f2)
      s = s sprintf("%.1f,%.1f ", x, y)
    }
    print s
  }'
}

# Sky: deep turquoise at the top, paler towards the horizon.
im -size ${W}x${HORIZON} gradient:'#1592BC'-'#9FE3E6' "$TMP/sky.png"

# Sea: dark teal at the horizon, turquoise towards the beach.
im -size ${W}x$((H - HORIZON)) gradient:'#0A6E88'-'#35C6C2' "$TMP/sea.png"

im "$TMP/sky.png" "$TMP/sea.png" -append "$TMP/base.png"

# Sun glow, upper right, drawn tall so that it reads round in the window.
im -size ${W}x${H} xc:none \
   -fill 'rgba(255,246,214,0.35)' -draw "ellipse 858,150 120,300 0,360" \
   -fill 'rgba(255,248,224,0.55)' -draw "ellipse 858,150 62,170 0,360" \
   -blur 0x38 \
   -fill 'rgba(250,248,232,0.95)' -draw "ellipse 858,150 36,100 0,360" \
   -blur 0x3 "$TMP/sun.png"

# Soft clouds: clusters of wide blurred ellipses in near-white.
clouds=""
cloud() {  # cx cy scale
  local cx=$1 cy=$2 s=$3
  clouds+=" ellipse $cx,$cy $((90 * s / 10)),$((34 * s / 10)) 0,360"
  clouds+=" ellipse $((cx - 70 * s / 10)),$((cy + 10 * s / 10)) $((60 * s / 10)),$((24 * s / 10)) 0,360"
  clouds+=" ellipse $((cx + 75 * s / 10)),$((cy + 8 * s / 10)) $((70 * s / 10)),$((26 * s / 10)) 0,360"
  clouds+=" ellipse $((cx + 20 * s / 10)),$((cy - 22 * s / 10)) $((50 * s / 10)),$((30 * s / 10)) 0,360"
}
cloud 150 92 10
cloud 520 60 8
cloud 640 230 7
cloud 300 262 6
im -size ${W}x${H} xc:none -fill 'rgba(244,250,250,0.80)' -draw "$clouds" -blur 0x14 "$TMP/clouds.png"

# Sea texture: faint long light streaks (swell) and the sun's glitter below the glow.
streaks=""
glitter=""
while read -r x y len wid; do
  streaks+=" roundrectangle $x,$y $((x + len)),$((y + wid)) 3,3"
done < <(awk -v top=$((HORIZON + 8)) -v bot=$((SHORE - 70)) 'BEGIN {
  seed = 12345
  for (i = 0; i < 90; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648; x = int(seed / 2147483648 * 1100) - 60
    seed = (seed * 1103515245 + 12345) % 2147483648; t = seed / 2147483648
    y = int(top + (bot - top) * t * t)            # denser towards the horizon
    seed = (seed * 1103515245 + 12345) % 2147483648; len = 40 + int(seed / 2147483648 * 160)
    print x, y, len, 2 + int(t * 5)
  }
}')
while read -r x y len; do
  glitter+=" rectangle $x,$y $((x + len)),$((y + 3))"
done < <(awk -v top=$((HORIZON + 4)) -v bot=$((SHORE - 80)) 'BEGIN {
  seed = 777
  for (i = 0; i < 70; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648; t = seed / 2147483648
    y = int(top + (bot - top) * t)
    seed = (seed * 1103515245 + 12345) % 2147483648; u = seed / 2147483648 - 0.5
    half = 24 + 70 * (y - top) / (bot - top)      # the glitter path widens towards the viewer
    x = int(858 + u * 2 * half)
    seed = (seed * 1103515245 + 12345) % 2147483648; len = 8 + int(seed / 2147483648 * 34)
    print x, y, len
  }
}')
im -size ${W}x${H} xc:none \
   -fill 'rgba(170,236,236,0.35)' -draw "$streaks" \
   -fill 'rgba(250,246,220,0.75)' -draw "$glitter" \
   -blur 0x1.2 "$TMP/seatex.png"

# Surf: broken near-white wave crests, thicker and brighter towards the beach, then the foam
# along the waterline.
surf() {  # x0 x1 base amplitude width opacity phase
  local pts
  pts="$(wave "$1" "$2" 8 "$3" "$4" 53 "$7" 3 19 "$7")"
  echo "stroke-width $5 stroke 'rgba(244,250,250,$6)' polyline $pts"
}
{
  echo "fill none stroke-linecap round stroke-linejoin round"
  surf -20 380 468 4 5 0.55 0.3
  surf 430 1040 474 4 5 0.50 1.9
  surf -20 560 512 6 8 0.70 2.4
  surf 600 1040 518 5 8 0.65 0.8
  surf -20 300 548 6 11 0.85 1.1
  surf 340 760 552 7 11 0.85 2.9
  surf 790 1040 546 6 11 0.80 0.2
} > "$TMP/surf.mvg"
im -size ${W}x${H} xc:none -draw "$(cat "$TMP/surf.mvg")" -blur 0x1.6 "$TMP/surf.png"

# Sand: golden, lighter up the beach, with a fine seeded grain; its top edge is the wavy
# waterline, with darker wet sand just below it.
SHORELINE="$(wave -8 1032 8 $SHORE 7 97 0.4 4 41 1.3)"
im -size ${W}x${H} xc:none -fill black -draw "polygon -8,$((H + 8)) $SHORELINE 1032,$((H + 8))" \
   -alpha extract -blur 0x1 "$TMP/sandmask.png"
im -size ${W}x$((H - SHORE + 24)) gradient:'#D9AE62'-'#EED39A' \
   -background '#D9AE62' -gravity south -extent ${W}x${H} +gravity "$TMP/sandcol.png"
im -size ${W}x${H} xc:gray50 -seed 20261212 -attenuate 0.9 +noise Gaussian \
   -colorspace gray -blur 0x0.7 "$TMP/grain.png"
# Bands that follow the waterline, as filled polygons (wide strokes on dense polylines leave
# gaps at the joins).
shore_band() {  # offset of the upper edge, offset of the lower edge (from the waterline)
  echo "polygon $(wave -20 1044 8 $((SHORE + $1)) 7 97 0.4 4 41 1.3)" \
       "$(wave -20 1044 8 $((SHORE + $2)) 7 97 0.4 4 41 1.3 | tr ' ' '\n' | tac | tr '\n' ' ')"
}
im "$TMP/sandcol.png" "$TMP/grain.png" -compose softlight -composite \
   \( -size ${W}x${H} xc:none -fill 'rgba(150,110,50,0.45)' \
      -draw "$(shore_band -4 22)" -blur 0x7 \) -compose over -composite \
   "$TMP/sandmask.png" -alpha off -compose copyopacity -composite "$TMP/sand.png"
im -size ${W}x${H} xc:none -fill 'rgba(244,250,250,0.92)' -draw "$(shore_band -6 3)" \
   -blur 0x1.5 "$TMP/shore.png"

im "$TMP/base.png" \
   "$TMP/sun.png" -compose over -composite \
   "$TMP/clouds.png" -compose over -composite \
   "$TMP/seatex.png" -compose over -composite \
   "$TMP/surf.png" -compose over -composite \
   "$TMP/sand.png" -compose over -composite \
   "$TMP/shore.png" -compose over -composite \
   -alpha off -channel RGB -evaluate min "$BANNER_CAP" +channel \
   -strip -interlace none -sampling-factor 2x2 -quality 93 "$OUT/banner.jpg"

# ---------------------------------------------------------------------------------------------
# Mark: a turquoise rounded square with a near-white "Z", drawn at 1024 and scaled down to each
# size, so that the edges are smooth at every size.
M=1024
Z="polygon 250,236 774,236 774,352 424,670 774,670 774,788 250,788 250,672 600,354 250,354"
im -size ${M}x${M} gradient:'#34CDD0'-'#0C7F98' "$TMP/markgrad.png"
im -size ${M}x${M} xc:black -fill white -draw "roundrectangle 40,40 983,983 210,210" \
   "$TMP/markmask.png"
im -size ${M}x${M} xc:none \
   -fill 'rgba(255,255,255,0.16)' -draw "ellipse 512,150 470,300 0,360" \
   -blur 0x24 "$TMP/markgloss.png"
im -size ${M}x${M} xc:none -fill 'rgba(4,70,84,0.55)' -draw "translate 16,22 $Z" \
   -blur 0x10 "$TMP/markshadow.png"
im "$TMP/markgrad.png" \
   "$TMP/markgloss.png" -compose over -composite \
   "$TMP/markshadow.png" -compose over -composite \
   -fill '#F4FAFA' -draw "$Z" \
   -fill none -stroke '#0A6678' -strokewidth 14 -draw "roundrectangle 40,40 983,983 210,210" \
   "$TMP/markmask.png" -alpha off -compose copyopacity -composite \
   -channel RGB -evaluate min "$MARK_CAP" +channel "$TMP/mark1024.png"

for s in 16 32 48 256; do
  im "$TMP/mark1024.png" -filter Mitchell -resize ${s}x${s} \
     -channel RGB -evaluate min "$MARK_CAP" +channel \
     "${PNG_CLEAN[@]}" "PNG32:$TMP/mark$s.png"
done
cp "$TMP/mark256.png" "$OUT/zorvane.png"
im "$TMP/mark16.png" "$TMP/mark32.png" "$TMP/mark48.png" "$TMP/mark256.png" \
   "${PNG_CLEAN[@]}" "$OUT/zorvane.ico"

# ---------------------------------------------------------------------------------------------
# Checks on what was written, as it reads back.
no_white() {  # file: fails when any pixel (of any frame) is exactly #FFFFFF
  local n
  n="$(im "$1" -alpha off -separate -evaluate-sequence min -fill black +opaque white \
       -format '%[fx:mean*w*h] ' info: 2>/dev/null | tr -s ' ')" || n="error"
  case "$n" in
    *[1-9]* | error) echo "make_assets: $1 has pure white pixels (per frame: $n)" >&2; return 1 ;;
  esac
}
for f in banner.jpg zorvane.png; do no_white "$OUT/$f"; done
for i in 0 1 2 3; do no_white "$OUT/zorvane.ico[$i]"; done
[ "$(im "$OUT/banner.jpg" -format '%wx%h' info:)" = 1024x768 ]
[ "$(im "$OUT/zorvane.png" -format '%wx%h' info:)" = 256x256 ]
[ "$(im "$OUT/zorvane.ico" -format '%w ' info: | tr -d '\n')" = "16 32 48 256 " ]
echo "make_assets: wrote banner.jpg ($(stat -c %s "$OUT/banner.jpg") bytes)," \
     "zorvane.png ($(stat -c %s "$OUT/zorvane.png")), zorvane.ico ($(stat -c %s "$OUT/zorvane.ico"))"
