#!/usr/bin/env python3
"""Checks a picture of kestrune-load --histogram: well-formed XML (a real parser reads it), an
SVG root, every latency bucket once, the buckets' counts adding up to the echoes, the echoes per
second over time adding up to them as well, and every shape inside the picture.

    check_svg.py FILE.svg ECHOES
"""
import sys
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"


def fail(message):
    print("check_svg: " + message)
    sys.exit(1)


def main():
    path, echoes = sys.argv[1], int(sys.argv[2])
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        fail("not well-formed XML: %s" % error)
    if root.tag != SVG + "svg":
        fail("the root is %s, not an SVG element" % root.tag)
    width, height = float(root.get("width")), float(root.get("height"))

    buckets = [r for r in root.iter(SVG + "rect") if r.get("class") == "bucket"]
    if len(buckets) != 21:
        fail("%d latency buckets, not 21" % len(buckets))
    counts = [int(r.get("data-count")) for r in buckets]
    if sum(counts) != echoes:
        fail("the buckets count %d echoes, not %d" % (sum(counts), echoes))
    # Bounds rise from 0 and each bucket starts where the one before ends.
    previous_end = 0
    for r in buckets:
        if int(r.get("data-from-us")) != previous_end:
            fail("a bucket starts at %s us, not at %d" % (r.get("data-from-us"), previous_end))
        previous_end = int(r.get("data-to-us", -1))
    if buckets[-1].get("data-to-us") is not None:
        fail("the last bucket has an end")
    # The tallest bar stands for the largest count.
    heights = [float(r.get("height")) for r in buckets]
    if echoes and heights.index(max(heights)) != counts.index(max(counts)):
        fail("the tallest bar is not the largest count")

    rate = [p for p in root.iter(SVG + "polygon") if p.get("class") == "rate"]
    if len(rate) != 1 or int(rate[0].get("data-echoes")) != echoes:
        fail("the echoes per second do not add up to %d" % echoes)
    for x, y in (map(float, point.split(",")) for point in rate[0].get("points").split()):
        if not (0 <= x <= width and 0 <= y <= height):
            fail("a point of the rate (%g, %g) is outside the picture" % (x, y))
    for r in root.iter(SVG + "rect"):
        if r.get("class") in ("bucket", "drain"):
            x, y = float(r.get("x")), float(r.get("y"))
            w, h = float(r.get("width")), float(r.get("height"))
            if min(x, y, w, h) < 0 or x + w > width or y + h > height:
                fail("a rectangle is outside the picture: %s" % r.attrib)


main()
