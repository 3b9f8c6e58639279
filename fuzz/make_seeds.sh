#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from small real files, written
# by ImageMagick, libtiff's tools, cjpeg, opj_compress, img2pdf and tiff2pdf,
# and a template set file saved by the library itself.
#
#   fuzz/make_seeds.sh OUTDIR [KAVRIN_HOST]
#
# OUTDIR receives one folder per target (fuzz_load_image, fuzz_export_files,
# fuzz_dib_block, fuzz_set_file). KAVRIN_HOST is a built kavrin-host used to
# save the template set seeds; without it only hand-made set headers are
# written. Every seed stays well under 20 KB.
set -euo pipefail

out=${1:?usage: make_seeds.sh OUTDIR [KAVRIN_HOST]}
host=${2:-}
im=convert-im6.q16
bw="-type bilevel -depth 1"
work=$(mktemp -d)
# The Python generators' shared helpers, kept apart from the seeds in $work.
kit=$(mktemp -d)
trap 'rm -rf "$work" "$kit"' EXIT

mkdir -p "$out"/fuzz_load_image "$out"/fuzz_export_files "$out"/fuzz_dib_block "$out"/fuzz_set_file

# A tiny form: a frame, a few bars and a box, black on white.
form() {  # form WIDTH HEIGHT DPI OUT [extra convert options...]
  local w=$1 h=$2 d=$3 o=$4
  shift 4
  $im -size "${w}x${h}" xc:white -fill black \
    -draw "rectangle 2,2 $((w - 3)),4" \
    -draw "rectangle 6,$((h / 4)) $((w * 3 / 4)),$((h / 4 + 2))" \
    -draw "rectangle 6,$((h / 2)) $((w / 2)),$((h / 2 + 3))" \
    -draw "rectangle $((w / 2)),$((h * 3 / 4)) $((w - 6)),$((h - 6))" \
    -units PixelsPerInch -density "$d" -depth 8 "$@" "$o"
}
# A tiny colour picture, for the formats that keep colour.
picture() {  # picture WIDTH HEIGHT OUT [extra options...]
  local w=$1 h=$2 o=$3
  shift 3
  $im -size "${w}x${h}" gradient:red-blue -fill green -draw "circle $((w / 2)),$((h / 2)) $((w / 2)),$((h / 4))" \
    -units PixelsPerInch -density 96 -depth 8 "$@" "$o"
}

f=$work
# BMP: every depth the reader takes, bottom-up and top-down, RLE.
form 40 30 100 BMP3:"$f/bw1.bmp" $bw
picture 24 18 BMP3:"$f/c4.bmp" -colors 16 -type palette
picture 24 18 BMP3:"$f/c8.bmp" -colors 200 -type palette -compress none
picture 24 18 BMP3:"$f/c24.bmp" -type truecolor
picture 24 18 BMP:"$f/c32.bmp" -type truecolormatte
picture 24 18 BMP3:"$f/g8rle.bmp" -colorspace gray -type palette -compress RLE
picture 23 18 BMP3:"$f/c8rle.bmp" -colors 60 -type palette -compress RLE
form 61 30 100 BMP3:"$f/form_rle.bmp" -type palette -compress RLE
# Run-length codes the encoder above never writes (RLE4, deltas, stored runs
# with their padding, runs into the row padding), in 7 x 4 files built byte
# by byte: rle_bmp BITS HEXDATA, with a grey palette.
le() {  # le VALUE BYTES: little-endian hex
  local v=$1 n=$2
  while ((n-- > 0)); do printf '%02x' $((v & 255)); v=$((v >> 8)); done
}
rle_bmp() {
  local bits=$1 data=$2 entries=$((1 << $1)) i hex
  local off=$((54 + 4 * entries)) n=$((${#2} / 2))
  hex=424d$(le $((off + n)) 4)$(le 0 4)$(le $off 4)
  hex+=$(le 40 4)$(le 7 4)$(le 4 4)$(le 1 2)$(le "$bits" 2)$(le $((bits == 8 ? 1 : 2)) 4)$(le $n 4)
  hex+=$(le 2835 4)$(le 2835 4)$(le $entries 4)$(le $entries 4)
  for ((i = 0; i < entries; i++)); do hex+=$(le $((i * 255 / (entries - 1) * 0x10101)) 4); done
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex$data")"
}
# Codes: 03 1f run, 00 03 stored run, 00 00 end of line, 00 02 delta,
# 00 01 end of bitmap.
rle_bmp 4 031f0003234000000002010102ab00000005123450000001 >"$f/r4.bmp"
rle_bmp 8 03070003010203000000000202010209000008010001 >"$f/r8.bmp"
rle_bmp 8 0307000501 >"$f/r8cut.bmp"

# TIFF: compressions, photometrics, multi-page.
form 64 48 200 "$f/base.tif" $bw
tiffcp -c none "$f/base.tif" "$f/t_none.tif"
tiffcp -c g4 "$f/base.tif" "$f/t_g4.tif"
tiffcp -c g3:2d "$f/base.tif" "$f/t_g3.tif"
tiffcp -c packbits "$f/base.tif" "$f/t_pack.tif"
picture 32 24 "$f/pic.tif" -type truecolor
tiffcp -c lzw:2 "$f/pic.tif" "$f/t_lzw_pred.tif"
tiffcp -c zip "$f/pic.tif" "$f/t_zip.tif"
tiffcp -c jpeg:r "$f/pic.tif" "$f/t_jpeg.tif"
picture 32 24 "$f/t_pal.tif" -colors 16 -type palette -compress none
picture 32 24 "$f/t_gray16.tif" -colorspace gray -depth 16 -compress none
picture 32 24 "$f/t_cmyk.tif" -colorspace cmyk -compress lzw
picture 32 24 "$f/t_tiled.tif" -define tiff:tile-geometry=16x16 -compress none
form 48 32 100 "$f/p2.tif" $bw -compress Group4
tiffcp "$f/t_g4.tif" "$f/p2.tif" "$f/t_pack.tif" "$f/t_multi.tif"
rm -f "$f/base.tif" "$f/pic.tif" "$f/p2.tif"

# PNG and GIF.
form 40 30 150 "$f/p1.png" $bw
picture 24 18 PNG8:"$f/p8.png" -colors 50
picture 24 18 PNG24:"$f/p24.png"
picture 24 18 PNG32:"$f/p32.png"
picture 24 18 PNG:"$f/g16.png" -colorspace gray -depth 16
picture 24 18 "$f/a.gif" -colors 32
picture 24 18 "$f/i.gif" -colors 4 -interlace GIF

# JPEG from cjpeg: grey, colour, progressive, restart markers.
picture 32 24 "$f/src.ppm"
cjpeg -quality 60 -outfile "$f/j_rgb.jpg" "$f/src.ppm"
cjpeg -grayscale -outfile "$f/j_grey.jpg" "$f/src.ppm"
cjpeg -progressive -outfile "$f/j_prog.jpg" "$f/src.ppm"
cjpeg -restart 1 -sample 1x1 -outfile "$f/j_rst.jpg" "$f/src.ppm"
rm -f "$f/src.ppm"

# PDF: img2pdf around JPEG and PNG, tiff2pdf around G4 and multi-page TIFF.
img2pdf -o "$f/d_jpeg.pdf" "$f/j_rgb.jpg"
img2pdf -o "$f/d_png.pdf" "$f/p8.png"
img2pdf -o "$f/d_two.pdf" "$f/j_grey.jpg" "$f/p1.png"
tiff2pdf -o "$f/d_g4.pdf" "$f/t_g4.tif"
tiff2pdf -o "$f/d_multi.pdf" "$f/t_multi.tif"
tiff2pdf -z -o "$f/d_zip.pdf" "$f/t_pal.tif"
$im "$f/c8.bmp" -rotate 90 "$f/r.png"
img2pdf --rotation=ifvalid -o "$f/d_rot.pdf" "$f/r.png" 2>/dev/null || img2pdf -o "$f/d_rot.pdf" "$f/r.png"
rm -f "$f/r.png"

# PDF: CCITT images in every parameter combination and polarity, from
# libtiff's Group 3 (EOL codes before every row, RTC at the end) and Group 4
# codes, the EOL codes dropped and the rows byte-aligned as each case wants,
# and Group 4 rows with EOL codes put among them as some writers do.
form 40 30 200 "$work/fax.tif" $bw
tiffcp -c g3:1d "$work/fax.tif" "$work/fax_1d.tif"
tiffcp -c g3:2d "$work/fax.tif" "$work/fax_2d.tif"
tiffcp -c g4 "$work/fax.tif" "$work/fax_g4.tif"
tiffcp -c none "$work/fax.tif" "$work/fax_raw.tif"
python3 - "$work" "$f" <<'PY'
import struct, subprocess, sys
work, out = sys.argv[1], sys.argv[2]

def strip(path):
    d = open(path, "rb").read()
    e = "<" if d[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", d[4:8])[0]
    tags = {}
    for i in range(struct.unpack(e + "H", d[ifd:ifd + 2])[0]):
        tag, typ, _, val = struct.unpack(e + "HHII", d[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        tags[tag] = val & 0xFFFF if typ == 3 and e == "<" else (val >> 16 if typ == 3 else val)
    return tags[256], tags[257], d[tags[273]:tags[273] + tags[279]]

def reshape(data, eol, align):
    bits = [(b >> (7 - i)) & 1 for b in data for i in range(8)]
    o, i = [], 0
    while i < len(bits):
        j = i
        while j < len(bits) and not bits[j]:
            j += 1
        if j - i >= 11 and j < len(bits):
            o += [0] * (j - i - 11)
            while align and (len(o) + (12 if eol else 0)) % 8:
                o.append(0)
            if eol:
                o += [0] * 11 + [1]
            i = j + 1
        elif j == len(bits):
            break
        else:
            o += [0] * (j - i) + [1]
            i = j + 1
    o += [0] * (-len(o) % 8)
    return bytes(sum(o[k + n] << (7 - n) for n in range(8)) for k in range(0, len(o), 8))

def pdf(name, w, h, parms, data, extra=""):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 4 0 R >> >> "
            b"/Contents 5 0 R >>" % (w, h),
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 1 "
            b"/Filter /CCITTFaxDecode /DecodeParms << %s /Columns %d /Rows %d >> %s /Length %d >>\nstream\n"
            % (w, h, parms.encode(), w, h, extra.encode(), len(data)) + data + b"\nendstream",
            b"<< /Length 28 >>\nstream\nq 40 0 0 30 0 0 cm /Im0 Do Q\nendstream"]
    body, offs = b"%PDF-1.4\n", []
    for n, o in enumerate(objs):
        offs.append(len(body))
        body += b"%d 0 obj\n" % (n + 1) + o + b"\nendobj\n"
    x = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    open("%s/%s.pdf" % (out, name), "wb").write(body)

def bits_of(data):
    return [(b >> (7 - i)) & 1 for b in data for i in range(8)]

def pack(bits):
    bits = bits + [0] * (-len(bits) % 8)
    return bytes(sum(bits[k + n] << (7 - n) for n in range(8)) for k in range(0, len(bits), 8))

# Group 4 codes row by row, so the coding of the first y rows is a prefix of
# the whole: each row's codes are what one more row adds, the end-of-block
# mark (24 bits ending in a 1) set aside. Writers put EOL codes among them.
def g4_rows(raw_path, g4):
    d = open(raw_path, "rb").read()
    e = "<" if d[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", d[4:8])[0]
    tags = {}
    for i in range(struct.unpack(e + "H", d[ifd:ifd + 2])[0]):
        tag, typ, _, val = struct.unpack(e + "HHII", d[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        tags[tag] = val & 0xFFFF if typ == 3 and e == "<" else (val >> 16 if typ == 3 else val)
    w, h, stride = tags[256], tags[257], (tags[256] + 7) // 8
    pixels = d[tags[273]:tags[273] + stride * h]
    all_bits, ends = bits_of(g4), []
    for y in range(1, h + 1):
        entries = [(256, 3, w), (257, 3, y), (258, 3, 1), (259, 3, 1), (262, 3, tags.get(262, 0)),
                   (273, 4, 8 + 2 + 12 * 8 + 4), (278, 3, y), (279, 4, stride * y)]
        head = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
        head += b"".join(struct.pack("<HHII", t, ty, 1, v) for t, ty, v in entries) + b"\0\0\0\0"
        open(work + "/prefix.tif", "wb").write(head + pixels[:stride * y])
        subprocess.run(["tiffcp", "-c", "g4", work + "/prefix.tif", work + "/prefix_g4.tif"], check=True)
        coded = bits_of(strip(work + "/prefix_g4.tif")[2])
        end = len(coded) - coded[::-1].index(1) - 24
        if coded[:end] != all_bits[:end]:
            raise SystemExit("Group 4 prefix codes differ")
        ends.append(end)
    return [all_bits[a:b] for a, b in zip([0] + ends, ends)]

def g4_with_eols(rows, before_each=False, before_first=False, after_each=False, end_of_block=False):
    eol, out = [0] * 11 + [1], []
    for y, r in enumerate(rows):
        out += eol if before_each or (before_first and y == 0) else []
        out += r + (eol if after_each else [])
    return pack(out + (eol + eol if end_of_block else []))

w, h, d1 = strip(work + "/fax_1d.tif")
_, _, d2 = strip(work + "/fax_2d.tif")
_, _, g4 = strip(work + "/fax_g4.tif")
rows = g4_rows(work + "/fax_raw.tif", g4)
cases = [("g4_eol_before", "/K -1", g4_with_eols(rows, before_each=True)),
         ("g4_eolflag_before", "/K -1 /EndOfLine true", g4_with_eols(rows, before_each=True)),
         ("g4_eol_first", "/K -1", g4_with_eols(rows, before_first=True)),
         ("g4_eol_after", "/K -1", g4_with_eols(rows, after_each=True)),
         ("g4_eol_before_eofb", "/K -1 /EndOfLine true", g4_with_eols(rows, before_each=True, end_of_block=True))]
cases += [("k0_eol", "/K 0", reshape(d1, True, False)), ("k0_eolflag", "/K 0 /EndOfLine true", d1),
         ("k0_noeol", "/K 0", reshape(d1, False, False)), ("k0_defaults", "", reshape(d1, False, False)),
         ("k0_align", "/K 0 /EncodedByteAlign true", reshape(d1, False, True)),
         ("k0_align_eol", "/K 0 /EncodedByteAlign true", reshape(d1, True, True)),
         ("k4_eolflag", "/K 4 /EndOfLine true", d2), ("k4_eol", "/K 4", reshape(d2, True, False)),
         ("k4_noeol", "/K 4", reshape(d2, False, False)),
         ("k4_align", "/K 4 /EncodedByteAlign true", reshape(d2, False, True)),
         ("k4_align_eol", "/K 4 /EncodedByteAlign true /EndOfLine true", reshape(d2, True, True)),
         ("k0_noblock", "/K 0 /EndOfBlock false", reshape(d1, False, False)),
         ("g4", "/K -1", g4), ("g4_align", "/K -1 /EncodedByteAlign true", g4)]
for name, parms, data in cases:
    pdf("fax_" + name, w, h, parms, data)
    pdf("fax_" + name + "_b1", w, h, parms + " /BlackIs1 true", data, "/Decode [1 0]")
PY
rm -f "$work/fax.tif" "$work/fax_1d.tif" "$work/fax_2d.tif" "$work/fax_g4.tif" "$work/fax_raw.tif" "$work/prefix.tif" \
  "$work/prefix_g4.tif"

# What the Python generators below share: JPEG marker segments, and a
# one-page PDF showing one image (the page size in points).
cat >"$kit/seed_kit.py" <<'PY'
import struct

def marker(m, body):
    return b"\xff" + bytes([m]) + struct.pack(">H", len(body) + 2) + body

def pdf(out, name, w, h, image, filt, data, page=(612, 792)):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 4 0 R >> >> >>" % page,
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d %s /Filter /%s /Length %d >>\nstream\n"
            % (w, h, image, filt, len(data)) + data + b"\nendstream"]
    body, offs = b"%PDF-1.4\n", []
    for n, o in enumerate(objs):
        offs.append(len(body))
        body += b"%d 0 obj\n" % (n + 1) + o + b"\nendobj\n"
    x = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    open("%s/%s.pdf" % (out, name), "wb").write(body)
PY
export PYTHONPATH="$kit"

# Work bombs: a progressive JPEG of 1500 empty scans over a 2000 x 2000
# page (also as a PDF image), PDFs whose JBIG2 images declare billions of
# symbol instances or pixels in a few KB; a TIFF of 24 pages.
python3 - "$f" <<'PY'
import struct, sys
from seed_kit import marker, pdf as write_pdf
out = sys.argv[1]

def pdf(name, w, h, image, filt, data):
    write_pdf(out, name, w, h, image, filt, data)

jpeg = b"\xff\xd8" + marker(0xDB, b"\0" + b"\1" * 64)
jpeg += marker(0xC2, struct.pack(">BHHB", 8, 2000, 2000, 1) + b"\1\x11\0")
jpeg += marker(0xC4, b"\x10" + bytes([0, 0, 0, 15] + [0] * 12) + bytes([0, 1, 2, 0x11, 0x21, 3, 0x31, 0x12, 0xF0,
                                                                          0x41, 0x22, 4, 0x51, 0x13, 0x61]))
jpeg += marker(0xDA, b"\1\1\0\1\x3f\0") * 1500 + b"\xff\xd9"
open(out + "/j_scans.jpg", "wb").write(jpeg)

def segment(number, kind, data):
    return struct.pack(">IBBBI", number, kind, 0, 1, len(data)) + data

region = struct.pack(">IIIIB", 238, 548, 0, 0, 0)
jbig2 = segment(0, 48, region + b"\0\0") + segment(1, 6, region + b"\0\x10" + struct.pack(">I", 2113929220) +
                                                       b"\xff" * 64) + segment(2, 49, b"")

pdf("d_jbig2_text", 238, 548, b"/ColorSpace /DeviceGray /BitsPerComponent 1", b"JBIG2Decode", jbig2)

# JBIG2 work shapes on a 2000 x 2000 page, headers written as jbig2dec
# reads them: a short-form referred-to count of 5 before a text region, the
# long form with (count + 1) / 8 bytes of retain flags, many text regions,
# refinement, generic (of stated and of unknown length) and halftone
# regions, and a last segment of unknown length.
def seg(number, kind, data, referred=(), long_form=False, length=None):
    size = 1 if number <= 256 else 2 if number <= 65536 else 4
    h = struct.pack(">IB", number, kind)
    if long_form:
        h += struct.pack(">I", 0xE0000000 | len(referred)) + b"\0" * ((len(referred) + 1) // 8)
    else:
        h += bytes([len(referred) << 5])
    h += b"".join(r.to_bytes(size, "big") for r in referred)
    return h + b"\1" + struct.pack(">I", len(data) if length is None else length) + data

def info(w, h):
    return struct.pack(">IIIIB", w, h, 0, 0, 0)

page = seg(0, 48, info(2000, 2000) + b"\0\0")
end = lambda n: seg(n, 49, b"")
def text(n, count, coded, **kw):
    return seg(n, 6, info(2000, 2000) + b"\0\x10" + struct.pack(">I", count) + b"\xff" * coded, **kw)
generic = info(2000, 2000) + b"\0\x03\xff\xfd\xff\x02\xfe\xfe\xfe" + b"\xff" * 16
shapes = {
    "ext_count5": page + seg(1, 62, b"\0" * 4, referred=(0,) * 5) + text(2, 2113929220, 64) + end(3),
    "long_form": page + text(1, 0x7C000004, 64, referred=(0,) * 8, long_form=True) + end(2),
    "text_regions": page + b"".join(text(1 + i, 65536 + 128, 16) for i in range(300)) + end(301),
    "refinements": page + b"".join(seg(1 + i, 43, info(2000, 2000) + b"\0" + b"\xff" * 20) for i in range(100)) + end(101),
    "generics": page + b"".join(seg(1 + i, 38, generic) for i in range(200)) + end(201),
    "generics_unknown": page + b"".join(seg(1 + i, 38, generic + b"\xff\xac\0\0\x07\xd0", length=0xFFFFFFFF)
                                        for i in range(100)) + end(101),
    "halftones": page + seg(1, 16, b"\0\1\1" + struct.pack(">I", 1) + b"\xff" * 64) +
                 b"".join(seg(2 + i, 22, info(2000, 2000) + b"\0" + struct.pack(">IIiiHH", 4000, 4000, 0, 0, 256, 0) +
                              b"\xff" * 200, referred=(1,)) for i in range(20)) + end(22),
    "last_unknown": page + text(1, 2113929220, 64, length=0xFFFFFFFF),
    # A text region referring to 6000 segments after 600: jbig2dec looks
    # each up among all the segments before it.
    "lookups": page + b"".join(seg(1, 62, b"\0" * 4) for _ in range(600)) +
               text(2, 10, 16, referred=(5,) * 6000, long_form=True) + end(3),
    # Symbols whose sizes only the coded data tells: 64 bytes of 55h
    # decode to some 19 MB of bitmaps.
    "symbols": page + seg(1, 0, b"\0\0\x03\xff\xfd\xff\x02\xfe\xfe\xfe" + struct.pack(">II", 1000, 1000) +
                          b"\x55" * 64) + end(2),
}
for name, data in shapes.items():
    pdf("d_jbig2_" + name, 2000, 2000, b"/ColorSpace /DeviceGray /BitsPerComponent 1", b"JBIG2Decode", data)
pdf("d_dct_scans", 2000, 2000, b"/ColorSpace /DeviceGray /BitsPerComponent 8", b"DCTDecode", jpeg)
PY
tiffcp $(for _ in 1 2 3 4 5 6 7 8; do echo "$f/t_g4.tif $f/t_g3.tif $f/t_pack.tif"; done) "$f/t_pages24.tif"

# Arithmetic-coded progressive JPEG, whose every block visit decides each
# coefficient of its scan's band: a DC scan, a first AC scan and 70 empty
# refinements of the whole band (or the first AC scan again) over a
# 2000 x 2000 page, as a file, a PDF
# DCT image and the strip of a TIFF page (new- and old-style JPEG, one strip
# and eight strips sharing the data); a progressive frame whose coefficients
# outgrow the budget; blank A4 pages from cjpeg -arithmetic and opj_compress,
# as a file and as PDF DCT and JPX images.
$im -size 2480x3508 xc:white -depth 8 "$work/blank.pgm"
cjpeg -arithmetic -outfile "$f/j_blank_arith.jpg" "$work/blank.pgm"
opj_compress -i "$work/blank.pgm" -o "$work/blank.j2k" >/dev/null
python3 - "$f" "$work/blank.j2k" <<'PY'
import struct, sys
from seed_kit import marker, pdf as write_pdf
out, j2k = sys.argv[1], sys.argv[2]

def pdf(name, w, h, image, filt, data):
    write_pdf(out, name, w, h, image, filt, data, page=(595, 842))

def frame(sof, w, h, scans, huffman=False):
    j = b"\xff\xd8" + marker(0xDB, b"\0" + b"\1" * 64)
    j += marker(sof, struct.pack(">BHHB", 8, h, w, 1) + b"\1\x11\0")
    if huffman:
        j += marker(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\0")
    for ss, se, ah, al in scans:
        j += marker(0xDA, b"\1\1\0" + bytes([ss, se, ah << 4 | al]))
    return j + b"\xff\xd9"

bomb = frame(0xCA, 2000, 2000, [(0, 0, 0, 0), (1, 63, 0, 1)] + [(1, 63, 1, 0)] * 70)
open(out + "/j_arith_refine.jpg", "wb").write(bomb)
open(out + "/j_arith_again.jpg", "wb").write(frame(0xCA, 2000, 2000, [(0, 0, 0, 0), (1, 63, 0, 0), (1, 63, 0, 0)]))
open(out + "/j_prog_coefs.jpg", "wb").write(frame(0xC2, 6000, 6000, [(0, 0, 0, 0)], True))

def tiff(name, w, rows, strips, compression, data):
    data += b"\0" * (len(data) % 2)
    arrays = 8 + len(data)
    body = b"II*\0" + struct.pack("<I", arrays + 8 * strips) + data
    body += struct.pack("<I", 8) * strips + struct.pack("<I", len(data)) * strips
    tags = [(256, 4, 1, w), (257, 4, 1, rows * strips), (258, 3, 1, 8), (259, 3, 1, compression), (262, 3, 1, 1),
            (273, 4, strips, 8 if strips == 1 else arrays), (277, 3, 1, 1), (278, 4, 1, rows),
            (279, 4, strips, len(data) if strips == 1 else arrays + 4 * strips)]
    body += struct.pack("<H", len(tags))
    for t, ty, n, v in tags:
        body += struct.pack("<HHI", t, ty, n) + (struct.pack("<HH", v, 0) if ty == 3 else struct.pack("<I", v))
    open("%s/%s.tif" % (out, name), "wb").write(body + b"\0\0\0\0")

tiff("t_jpeg_arith", 2000, 2000, 1, 7, bomb)
tiff("t_ojpeg_arith", 2000, 2000, 1, 6, bomb)
tiff("t_jpeg_arith_strips", 2000, 256, 8, 7, frame(0xCA, 2000, 256, [(0, 0, 0, 0), (1, 63, 0, 1)] + [(1, 63, 1, 0)] * 20))

grey = b"/ColorSpace /DeviceGray /BitsPerComponent 8"
pdf("d_dct_arith_refine", 2000, 2000, grey, b"DCTDecode", bomb)
pdf("d_dct_blank", 2480, 3508, grey, b"DCTDecode", open(out + "/j_blank_arith.jpg", "rb").read())
pdf("d_jpx_blank", 2480, 3508, grey, b"JPXDecode", open(j2k, "rb").read())
PY
rm -f "$work/blank.pgm" "$work/blank.j2k"

# Files: the first byte of a seed is the page/image number (and the flags
# for the export path); multi-page files and documents are also asked for
# page 65536 and 65537 (bit 6 of that byte), past 16 bits.
i=0
for file in "$f"/*; do
  for idx in 0 1; do
    printf "\\x$(printf %02x $idx)" | cat - "$file" >"$out/fuzz_load_image/$(basename "$file").$idx"
  done
  case $(basename "$file") in
    t_multi.tif | t_pages24.tif | d_multi.pdf | d_two.pdf)
      for idx in 64 65; do
        printf "\\x$(printf %02x $idx)" | cat - "$file" >"$out/fuzz_load_image/$(basename "$file").$idx"
      done
      printf '\x4c' | cat - "$file" >"$out/fuzz_export_files/$(basename "$file").65536"
      ;;
  esac
  printf "\\x$(printf %02x $(((i % 2) | 12)))" | cat - "$file" >"$out/fuzz_export_files/$(basename "$file")"
  i=$((i + 1))
done

# Packed DIB blocks: BMP files without their 14-byte file header.
for b in "$f"/*.bmp; do
  tail -c +15 "$b" >"$out/fuzz_dib_block/$(basename "$b" .bmp).dib"
done
# A 1-bit form big enough to identify against itself.
form 200 260 100 BMP3:"$work/formdib.bmp" $bw
tail -c +15 "$work/formdib.bmp" >"$out/fuzz_dib_block/form1.dib"

# Template sets.
header() {  # 256-byte header: signature then zero bytes
  printf 'Quorvellian Forms Set File 1.0\r\n'
  head -c $((256 - 32)) /dev/zero
}
header >"$out/fuzz_set_file/empty.hdr"
printf '\0\0\0\0' >>"$out/fuzz_set_file/empty.hdr"
{ header; printf '\1\0\0\0'; printf '\7\0\0\0\144\0\0\0\144\0\0\0'; } >"$out/fuzz_set_file/cut.hdr"
if [ -n "$host" ] && [ -x "$host" ]; then
  form 200 260 100 "$work/tpl_a.tif" $bw -compress Group4
  form 260 200 100 "$work/tpl_b.tif" $bw -compress Group4 -flop
  "$host" build "$out/fuzz_set_file/two.kset" alpha="$work/tpl_a.tif" beta="$work/tpl_b.tif" >/dev/null
  "$host" build "$out/fuzz_set_file/one.kset" "gamma=$work/tpl_a.tif" >/dev/null
fi

# Nothing big slips in.
find "$out" -type f -size +20k -print -delete | sed 's/^/dropped large seed: /' >&2
echo "seeds: $(find "$out" -type f | wc -l) files in $out"
