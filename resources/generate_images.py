#!/usr/bin/python3
"""Draws the application's icons and spinner. Run once; the outputs are committed."""
import math
from PIL import Image, ImageDraw

HERE = __import__("os").path.dirname(__file__)


def badge(size, inner, outer, letter_colour):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    for r in range(size // 2, 0, -1):
        t = r / (size / 2)
        col = tuple(int(inner[i] * (1 - t) + outer[i] * t) for i in range(3)) + (255,)
        d.ellipse([size / 2 - r, size / 2 - r, size / 2 + r, size / 2 + r], fill=col)
    w = max(2, size // 9)
    m = size * 0.26
    d.ellipse([m, m, size - m, size - m], outline=letter_colour, width=w)
    d.line([size * 0.58, size * 0.58, size * 0.80, size * 0.80], fill=letter_colour, width=w)
    return img


def save_ico(img, name):
    img.save(f"{HERE}/{name}", sizes=[(16, 16), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])


save_ico(badge(256, (105, 240, 245), (150, 60, 220), (255, 255, 255, 255)), "QnIco.ico")
save_ico(badge(256, (247, 125, 255), (0, 85, 130), (255, 255, 255, 255)), "qnr1.ico")
badge(128, (105, 240, 245), (150, 60, 220), (255, 255, 255, 255)).save(f"{HERE}/Quenor1_con.png")

frames = []
N = 12
for k in range(N):
    img = Image.new("RGBA", (32, 32), (255, 255, 255, 0))
    d = ImageDraw.Draw(img)
    d.polygon([(4, 6), (28, 6), (18, 18), (18, 27), (14, 29), (14, 18)], outline=(0, 85, 130, 255))
    for j in range(3):
        y = 7 + ((k * 2 + j * 7) % 20)
        x = 16 + 6 * math.sin((k + j * 4) / N * 2 * math.pi) * max(0.0, (18 - y) / 12)
        d.ellipse([x - 1.5, y - 1.5, x + 1.5, y + 1.5], fill=(150, 60, 220, 255))
    frames.append(img.convert("P", palette=Image.ADAPTIVE, colors=16))
frames[0].save(f"{HERE}/Funnel.gif", save_all=True, append_images=frames[1:], duration=80, loop=0,
               transparency=0, disposal=2)
