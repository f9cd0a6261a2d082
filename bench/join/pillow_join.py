"""The peer of bench_join: the same vertical stack with Pillow (decode, paste centred with a
2-pixel gutter on white, encode PNG), timed per phase. Prints one JSON line of phase lists in ms."""
import io
import json
import struct
import sys
import time

from PIL import Image

GUTTER = 2


def read_tile(path):
    with open(path, "rb") as f:
        data = f.read()
    (m,) = struct.unpack(">I", data[4:8])
    (n,) = struct.unpack(">I", data[8 + m:12 + m])
    return data[12 + m:12 + m + n]


def main():
    rounds = int(sys.argv[1])
    paths = sys.argv[2:]
    out = {"decode": [], "paste": [], "encode": [], "bytes": 0}
    for _ in range(rounds):
        t0 = time.perf_counter()
        images = [Image.open(io.BytesIO(read_tile(p))).convert("RGB") for p in paths]
        t1 = time.perf_counter()
        width = max(im.width for im in images)
        height = sum(im.height for im in images) + GUTTER * (len(images) - 1)
        sheet = Image.new("RGB", (width, height), (255, 255, 255))
        y = 0
        for im in images:
            sheet.paste(im, ((width - im.width) // 2, y))
            y += im.height + GUTTER
        t2 = time.perf_counter()
        buf = io.BytesIO()
        sheet.save(buf, format="PNG")
        t3 = time.perf_counter()
        out["decode"].append((t1 - t0) * 1000)
        out["paste"].append((t2 - t1) * 1000)
        out["encode"].append((t3 - t2) * 1000)
        out["bytes"] = len(buf.getvalue())
    print(json.dumps(out))


if __name__ == "__main__":
    main()
