#!/usr/bin/env python3
"""Repeatability of peaklet's, OpenCV's and VLFeat's MSER regions under
zoom and rotation, viewpoint change, blur, JPEG compression and
illumination change, and on real image sequences with given homographies.

Writes into --out: repeatability.md (the table), repeatability.csv (every
image pair) and one PNG per family. See README.md in this folder.
"""

import argparse
import dataclasses
import multiprocessing
import os
import shlex
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import numpy as np  # noqa: E402

import detectors as det  # noqa: E402
import protocol  # noqa: E402
import report  # noqa: E402
import transforms  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".pgm", ".ppm", ".tif", ".tiff", ".bmp")

# Shared with the worker processes (fork): set by main before the pools start.
_STATE = {}


def default_images():
    shared = os.path.join(ROOT, "..", "shared", "data", "images")
    return os.path.normpath(shared) if os.path.isdir(shared) else os.path.join(ROOT, "data")


def add_peaklet_options(parser):
    """peaklet's detection options, named and defaulted as the tool's."""
    parser.add_argument("-t", "--types", default="1,2",
                        help="peaklet's region types 1..14, comma-separated (default 1,2)")
    parser.add_argument("--min-size", type=int, default=det.MIN_AREA,
                        help="smallest region, in pixels (default %(default)s)")
    parser.add_argument("--max-area", type=float, default=det.MAX_AREA,
                        help="largest region, fraction of the image (default %(default)s)")
    parser.add_argument("--min-margin", type=float, default=10.0,
                        help="levels a region must persist (default %(default)s)")
    parser.add_argument("--min-areadiff", type=float, default=0.2,
                        help="area difference for threshold suppression (default %(default)s)")
    parser.add_argument("--relative", action="store_true", help="--min-margin is a percentage")
    parser.add_argument("--replace-ext", action="store_true",
                        help="replace single-pixel extrema before detection")
    parser.add_argument("--nms-method", type=int, default=0,
                        help="threshold selection method 0..4 (default 0)")
    parser.add_argument("--delta", type=int, default=det.DELTA,
                        help="method 4: levels of the area variation (default %(default)s)")
    parser.add_argument("--max-variation", type=float, default=0.25,
                        help="method 4: largest area variation (default %(default)s)")
    parser.add_argument("--min-diversity", type=float, default=0.2,
                        help="method 4: smallest area difference of nested regions "
                             "(default %(default)s)")
    parser.add_argument("--octaves", type=int, default=1,
                        help="levels of peaklet's scale pyramid (default 1)")
    parser.add_argument("--no-suppress", action="store_true",
                        help="keep neighbouring thresholds of a region")


def settings_from(ns):
    try:
        types = tuple(int(t) for t in ns.types.split(",") if t.strip())
    except ValueError:
        raise SystemExit("repeatability: bad --types %r" % ns.types)
    if not types or any(t < 1 or t > 14 for t in types):
        raise SystemExit("repeatability: --types takes ids 1..14, got %r" % ns.types)
    return det.PeakletSettings(types=types, min_size=ns.min_size, max_area=ns.max_area,
                               min_margin=ns.min_margin, min_areadiff=ns.min_areadiff,
                               relative=ns.relative, replace_ext=ns.replace_ext,
                               nms_method=ns.nms_method, suppress=not ns.no_suppress,
                               delta=ns.delta, max_variation=ns.max_variation,
                               min_diversity=ns.min_diversity, octaves=ns.octaves)


def parse_variant(text):
    """A --variant LABEL=OPTIONS: another peaklet detector with its own
    detection options (those of peaklet above, defaults otherwise)."""
    label, sep, options = text.partition("=")
    if not sep or not label.strip():
        raise SystemExit("repeatability: --variant takes LABEL=OPTIONS, got %r" % text)
    sub = argparse.ArgumentParser(prog="--variant %s" % label, add_help=False)
    add_peaklet_options(sub)
    settings = settings_from(sub.parse_args(shlex.split(options)))
    return det.Detector(label.strip(), "peaklet", settings)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", default=default_images(),
                        help="folder of reference photographs (default %(default)s)")
    parser.add_argument("--sequence", action="append", default=[], metavar="DIR",
                        help="a real sequence: img1..imgN with H1toK (or H1toKp) homographies; "
                             "may be repeated")
    parser.add_argument("--sequence-origin", type=int, choices=(0, 1), default=0,
                        help="pixel-centre coordinate of the first pixel in the H files "
                             "(default 0)")
    parser.add_argument("--families", default=",".join(transforms.FAMILIES),
                        help="synthetic families to run, comma-separated, or 'none' "
                             "(default %(default)s)")
    parser.add_argument("--detectors", default="peaklet,opencv,vlfeat",
                        help="detectors to run, comma-separated (default %(default)s)")
    parser.add_argument("--variant", action="append", default=[], metavar="LABEL=OPTIONS",
                        help="another peaklet detector with other options, e.g. "
                             "'BD=-t 9,10'; may be repeated")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "repeatability"),
                        help="output folder (default %(default)s)")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="worker processes (default %(default)s)")
    build = os.environ.get("PEAKLET_BUILD", os.path.join(ROOT, "build"))
    parser.add_argument("--peaklet-backend", choices=("auto", "package", "tool"), default="auto",
                        help="package, tool, or auto: the package when it imports, else the "
                             "tool (default auto)")
    parser.add_argument("--python-path", default=os.environ.get("PEAKLET_PYTHON_PATH"),
                        help="folder to import the peaklet package from (default: "
                             "$PEAKLET_PYTHON_PATH, else the usual import)")
    parser.add_argument("--tool", default=os.environ.get(
        "PEAKLET_TOOL", os.path.join(build, "tools", "peaklet")),
        help="peaklet's command-line tool (default %(default)s)")
    parser.add_argument("--vlfeat-helper", default=os.environ.get(
        "PEAKLET_VLFEAT_HELPER",
        os.path.join(build, "bench", "repeatability", "libpeaklet_vlfeat_mser.so")),
        help="the C helper around VLFeat's MSER (default %(default)s)")
    add_peaklet_options(parser)
    args = parser.parse_args(argv)
    args.settings = settings_from(args)
    return args


def make_detectors(args):
    chosen = [d.strip() for d in args.detectors.split(",") if d.strip()]
    unknown = set(chosen) - {"peaklet", "opencv", "vlfeat"}
    if unknown:
        raise SystemExit("repeatability: unknown detectors %s" % ", ".join(sorted(unknown)))
    out = []
    if "peaklet" in chosen:
        out.append(det.Detector("peaklet", "peaklet", args.settings))
        if args.settings.nms_method != 4:  # the stability of the peers, at its defaults
            out.append(det.Detector("peaklet m4", "peaklet", dataclasses.replace(
                args.settings, nms_method=4)))
    if "opencv" in chosen:
        out.append(det.Detector("OpenCV", "opencv"))
    if "vlfeat" in chosen:
        out.append(det.Detector("VLFeat", "vlfeat"))
    out += [parse_variant(v) for v in args.variant]
    labels = [d.label for d in out]
    if len(set(labels)) != len(labels):
        raise SystemExit("repeatability: detector labels must differ: %s" % ", ".join(labels))
    if not out:
        raise SystemExit("repeatability: no detector to run")
    return out


def read_image(path):
    """A photograph as grey (H, W) or BGR (H, W, 3) uint8, or None."""
    import cv2

    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        return None
    if image.dtype != np.uint8:
        image = cv2.convertScaleAbs(image, alpha=255.0 / max(float(image.max()), 1.0))
    if image.ndim == 3 and image.shape[2] == 4:
        image = image[:, :, :3]
    if image.ndim == 3 and image.shape[2] == 1:
        image = image[:, :, 0]
    return np.ascontiguousarray(image)


def load_references(args):
    """{key: image} and the list of pair tasks (key, family, level index or
    sequence entry)."""
    images, tasks = {}, []
    families = [] if args.families == "none" else [f.strip() for f in args.families.split(",")]
    unknown = set(families) - set(transforms.FAMILIES)
    if unknown:
        raise SystemExit("repeatability: unknown families %s" % ", ".join(sorted(unknown)))
    if families:
        names = sorted(n for n in os.listdir(args.images) if n.lower().endswith(IMAGE_SUFFIXES))
        for name in names:
            image = read_image(os.path.join(args.images, name))
            if image is None:
                print("repeatability: cannot read %s, skipped" % name, file=sys.stderr)
                continue
            images[name] = image
            for family in families:
                for k in range(len(transforms.FAMILIES[family][1])):
                    tasks.append((name, family, k))
        if not images:
            raise SystemExit("repeatability: no readable image in %s" % args.images)
    for folder in args.sequence:
        ref_path, pairs = transforms.scan_sequence(folder)
        key = "seq:" + os.path.basename(os.path.normpath(folder))
        image = read_image(ref_path)
        if image is None:
            raise SystemExit("repeatability: cannot read %s" % ref_path)
        images[key] = image
        for k, path, h_path in pairs:
            tasks.append((key, key, (k, path, h_path)))
    return images, tasks


def _reference_task(job):
    key, index = job
    detector = _STATE["detectors"][index]
    ell = det.detect(detector, _STATE["images"][key], _STATE["context"])
    return key, detector.label, ell, int(protocol.twins(ell).sum())


def second_image(key, family, level):
    """(second image, homography, level label, level value) of a task."""
    if family.startswith("seq:"):
        k, path, h_path = level
        image = read_image(path)
        if image is None:
            raise RuntimeError("cannot read %s" % path)
        h = transforms.shift_origin(transforms.read_homography(h_path), _STATE["origin"])
        return image, h, "img1 to img%d" % k, k
    family_def = transforms.FAMILIES[family]
    lv = family_def[1][level]
    image, h = transforms.make_pair(family, _STATE["images"][key], lv)
    return image, h, family_def[2](lv), transforms.level_value(lv)


def _pair_task(task):
    key, family, level = task
    image1 = _STATE["images"][key]
    image2, h, label, value = second_image(key, family, level)
    size1, size2 = (image1.shape[1], image1.shape[0]), (image2.shape[1], image2.shape[0])
    rows = []
    for detector in _STATE["detectors"]:
        ell1 = _STATE["refs"][(key, detector.label)]
        ell2 = det.detect(detector, image2, _STATE["context"])
        score = protocol.repeatability(ell1, ell2, h, size1, size2)
        rows.append({"image": key, "family": family,
                     "level": level if isinstance(level, int) else level[0],
                     "label": label, "value": value, "detector": detector.label,
                     "regions1": len(ell1), "regions2": len(ell2), **score})
    return rows


def main(argv=None):
    args = parse_args(argv)
    start = time.time()
    detectors = make_detectors(args)
    context = det.Context(vlfeat_helper=args.vlfeat_helper)
    if any(d.kind == "peaklet" for d in detectors):
        context.peaklet = det.find_peaklet(args.peaklet_backend, args.python_path, args.tool)
        print("repeatability: peaklet from the %s" % context.peaklet.name(), file=sys.stderr)
    if any(d.kind == "vlfeat" for d in detectors) and not os.path.exists(args.vlfeat_helper):
        raise SystemExit("repeatability: no VLFeat helper at %s (make build after "
                         "scripts/bootstrap.sh bench)" % args.vlfeat_helper)
    import cv2

    cv2.setNumThreads(1)
    images, tasks = load_references(args)
    _STATE.update(images=images, detectors=detectors, context=context,
                  origin=args.sequence_origin)
    fork = multiprocessing.get_context("fork")
    jobs = max(1, args.jobs)
    ref_jobs = [(key, i) for key in images for i in range(len(detectors))]
    refs, twins = {}, {}
    with fork.Pool(jobs) as pool:
        for key, label, ell, twin_count in pool.imap_unordered(_reference_task, ref_jobs):
            refs[(key, label)] = ell
            twins[(key, label)] = twin_count
    _STATE["refs"] = refs
    rows = []
    with fork.Pool(jobs) as pool:
        for done, result in enumerate(pool.imap_unordered(_pair_task, tasks), 1):
            rows += result
            print("\rrepeatability: %d of %d image pairs" % (done, len(tasks)), end="",
                  file=sys.stderr, flush=True)
    print(file=sys.stderr)
    os.makedirs(args.out, exist_ok=True)
    elapsed = time.time() - start
    info = {"images": sorted(images), "backend": context.peaklet.name() if context.peaklet else "",
            "detectors": detectors, "seconds": elapsed, "jobs": jobs, "twins": twins,
            "versions": report.versions(context)}
    report.write_csv(os.path.join(args.out, "repeatability.csv"), rows)
    table = report.write_table(os.path.join(args.out, "repeatability.md"), rows, info)
    plots = report.write_plots(args.out, rows, detectors)
    print(table)
    print("repeatability: wrote %s, %s and %d plots in %.0f s" % (
        os.path.join(args.out, "repeatability.md"), "repeatability.csv", len(plots), elapsed),
        file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
