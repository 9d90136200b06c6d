"""The benchmark's outputs: the per-pair CSV, the table per family and level
and one plot per family (matplotlib, imported when plotting)."""

import csv
import ctypes
import os
import subprocess

import transforms

CSV_FIELDS = ["image", "family", "level", "label", "value", "detector", "regions1", "regions2",
              "n1", "n2", "correspondences", "repeatability"]


def versions(context):
    """Versions of the three detectors, as far as they can be asked."""
    out = {}
    try:
        import cv2

        out["OpenCV"] = cv2.__version__
    except ImportError:
        pass
    if context.vlfeat_helper and os.path.exists(context.vlfeat_helper):
        fn = ctypes.CDLL(context.vlfeat_helper).vl_get_version_string
        fn.restype = ctypes.c_char_p
        out["VLFeat"] = fn().decode()
    if context.peaklet is not None:
        if context.peaklet.module is not None:
            out["peaklet"] = str(getattr(context.peaklet.module, "__version__", "?"))
        else:
            done = subprocess.run([context.peaklet.tool, "--version"], capture_output=True,
                                  text=True)
            out["peaklet"] = done.stdout.strip().split()[-1] if done.stdout.strip() else "?"
    return out


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=CSV_FIELDS, extrasaction="ignore")
        writer.writeheader()
        for row in sorted(rows, key=_row_order):
            writer.writerow(row)


def _family_rank(family):
    names = list(transforms.FAMILIES)
    return (names.index(family), "") if family in names else (len(names), family)


def _row_order(row):
    return (_family_rank(row["family"]), row["level"], row["detector"], row["image"])


def aggregate(rows):
    """{(family, level): {"label", "value", "scores": {detector: {n1, n2,
    smaller, correspondences, repeatability, pairs}}}}, pooled over the
    images: repeatability = total correspondences / total of the smaller
    counts."""
    out = {}
    for row in rows:
        cell = out.setdefault((row["family"], row["level"]),
                              {"label": row["label"], "value": row["value"], "scores": {}})
        acc = cell["scores"].setdefault(row["detector"], {"n1": 0, "n2": 0, "smaller": 0,
                                                          "correspondences": 0, "pairs": 0})
        acc["n1"] += row["n1"]
        acc["n2"] += row["n2"]
        acc["smaller"] += min(row["n1"], row["n2"])
        acc["correspondences"] += row["correspondences"]
        acc["pairs"] += 1
    for cell in out.values():
        for acc in cell["scores"].values():
            acc["repeatability"] = (acc["correspondences"] / acc["smaller"]
                                    if acc["smaller"] else float("nan"))
    return dict(sorted(out.items(), key=lambda kv: (_family_rank(kv[0][0]), kv[0][1])))


def _percent(x):
    return "-" if x != x else "%.1f" % (100.0 * x)


def describe_detector(d, info):
    v = info["versions"]
    if d.kind == "peaklet":
        return "peaklet %s, %s" % (v.get("peaklet", "?"), d.settings.describe().replace(
            "defaults", "types 1,2, defaults"))
    if d.kind == "opencv":
        return "OpenCV %s, MSER_create(5, 30, 1 %% of the pixels)" % v.get("OpenCV", "?")
    return "VLFeat %s, vl_mser delta 5, areas 30 px to 1 %%, image and complement" % v.get(
        "VLFeat", "?")


def table_text(rows, info):
    detectors = [d.label for d in info["detectors"]]
    cells = aggregate(rows)
    lines = ["# Repeatability of affine regions", "",
             "Images: %s. peaklet from the %s. %d image pairs per detector in %.0f s "
             "with %d processes." % (", ".join(info["images"]), info["backend"] or "-",
                                     len({(r["image"], r["family"], r["level"]) for r in rows}),
                                     info["seconds"], info["jobs"]), ""]
    references = {}
    for row in rows:
        references.setdefault(row["detector"], {})[row["image"]] = row["regions1"]
    for d in info["detectors"]:
        counts = references.get(d.label, {})
        total = sum(counts.values())
        twins = sum(n for (key, label), n in info["twins"].items()
                    if label == d.label and key in counts)
        lines.append("- %s: %s; %d regions on the %d reference images, %s %% of them with a "
                     "twin" % (d.label, describe_detector(d, info), total, len(counts),
                               _percent(twins / total if total else float("nan"))))
    lines += ["", "A twin is another region of the same image within the overlap-error threshold "
              "(a near duplicate).", "",
              "Per cell: repeatability in % (correspondences / the smaller region count of "
              "the part both images see, both summed over the images) and, in brackets, the "
              "correspondences summed over the images.", ""]
    lines.append("| family | level | " + " | ".join(detectors) + " |")
    lines.append("|---|---|" + "---:|" * len(detectors))
    for (family, _), cell in cells.items():
        parts = []
        for label in detectors:
            acc = cell["scores"].get(label)
            parts.append("-" if acc is None else "%s (%d)" % (_percent(acc["repeatability"]),
                                                             acc["correspondences"]))
        lines.append("| %s | %s | %s |" % (family, cell["label"], " | ".join(parts)))
    lines += ["", "Mean over the levels of each family: repeatability in % and, in brackets, "
              "correspondences per level (summed over the images):", "",
              "| family | " + " | ".join(detectors) + " |", "|---|" + "---:|" * len(detectors)]
    for family in dict.fromkeys(f for f, _ in cells):
        means = []
        for label in detectors:
            scores = [c["scores"][label] for (f, _), c in cells.items()
                      if f == family and label in c["scores"]]
            values = [s["repeatability"] for s in scores if s["smaller"]]
            mean = _percent(sum(values) / len(values)) if values else "-"
            count = sum(s["correspondences"] for s in scores) / max(len(scores), 1)
            means.append("%s (%.0f)" % (mean, count))
        lines.append("| %s | %s |" % (family, " | ".join(means)))
    return "\n".join(lines) + "\n"


def write_table(path, rows, info):
    text = table_text(rows, info)
    with open(path, "w") as f:
        f.write(text)
    return text


def write_plots(folder, rows, detectors):
    """One PNG per family: repeatability and correspondences against the
    strength of the change, one line per detector. Returns the paths."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cells = aggregate(rows)
    paths = []
    for family in dict.fromkeys(f for f, _ in cells):
        levels = [c["scores"] for (f, _), c in cells.items() if f == family]
        x = [c["value"] for (f, _), c in cells.items() if f == family]
        fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.4), dpi=90)
        for d in detectors:
            if not all(d.label in c for c in levels):
                continue
            left.plot(x, [100 * c[d.label]["repeatability"] for c in levels], marker="o",
                      label=d.label)
            right.plot(x, [c[d.label]["correspondences"] for c in levels], marker="o",
                       label=d.label)
        axis = transforms.FAMILIES[family][0] if family in transforms.FAMILIES else \
            "image number (" + family[4:] + ")"
        for ax, title in ((left, "repeatability %"), (right, "correspondences (all images)")):
            ax.set_xlabel(axis)
            ax.set_title(title)
            ax.grid(alpha=0.3)
            if family in ("jpeg", "light"):
                ax.invert_xaxis()  # stronger change to the right
        left.set_ylim(0, 100)
        right.set_ylim(bottom=0)
        left.legend(fontsize=8)
        fig.suptitle(family)
        fig.tight_layout()
        path = os.path.join(folder, family.replace(":", "_").replace("/", "_") + ".png")
        fig.savefig(path)
        plt.close(fig)
        paths.append(path)
    return paths
