#!/usr/bin/env python3
"""Cuts the corpus photos into seeds for the harnesses that take a part of a file:
EXIF TIFF blocks, XMP packets and Photoshop (IPTC) blocks, by walking the JPEG
segments.  Usage: make-seeds.py CORPUS_DIR OUT_DIR"""
import os
import sys


def segments(data):
    if data[:2] != b"\xff\xd8":
        return
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return
        m = data[i + 1]
        if m == 0xFF:
            i += 1
            continue
        if m == 0xDA or m == 0xD9:
            return
        n = (data[i + 2] << 8) | data[i + 3]
        if n < 2:
            return
        yield m, data[i + 4:i + 2 + n]
        i += 2 + n


def main():
    corpus, out = sys.argv[1], sys.argv[2]
    dirs = {k: os.path.join(out, k) for k in ("tiff", "xml", "iptc")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    for name in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, name), "rb") as f:
            data = f.read()
        stem = os.path.splitext(name)[0]
        for k, (m, p) in enumerate(segments(data)):
            if m == 0xE1 and p.startswith(b"Exif\0"):
                kind, body = "tiff", p[6:]
            elif m == 0xE1 and p.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
                kind, body = "xml", p[29:]
            elif m == 0xED and p.startswith(b"Photoshop 3.0\0"):
                kind, body = "iptc", p
            else:
                continue
            with open(os.path.join(dirs[kind], "%s-%d" % (stem, k)), "wb") as f:
                f.write(body)
    # A few JSON texts for the dictionary parser.
    for i, t in enumerate([b'{"a":1,"b":[true,false,null,-1.5e3],"c":{"d":"\\u00e9\\n"}}',
                           b'{"exif:GPSLatitude":"33,51.9S","list":[{"x":[[[]]]}]}']):
        with open(os.path.join(dirs["xml"], "json-%d" % i), "wb") as f:
            f.write(t)


if __name__ == "__main__":
    main()
