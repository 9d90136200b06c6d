#!/usr/bin/env python3
"""Detects the regions of many images on a Dask cluster, one task per image.

    batch.py IMAGES... --out DIR [--scheduler ADDRESS] [--workers N] [options]

Without --scheduler it starts a LocalCluster of N worker processes on this
machine; with --scheduler tcp://host:8786 it sends the tasks to that cluster,
whose workers must import peaklet and cv2 and see the image paths and DIR (a
shared file system). Every image gets its result files in DIR, named as the
tool's -o 'DIR/{name}-{type}.FORMAT' (or one DIR/{name}.npz, see peaklet.load),
and DIR/summary.csv gets one line per image: its size, the region count of
every requested type, the seconds of the task and, for an image that failed,
the reason, and how often its task was given to a worker again because the
worker holding it died (retries). A failed image does not stop the others. When no
worker has been alive for --timeout seconds, the images not done are reported
as failed. On a terminal a line counts the images done. Exit status: 0 all
images done, 1 some failed, 2 bad usage.
"""

import argparse
import csv
import os
import sys
import time


def read_image(path):
    """The image as 8-bit grey (H, W) or colour (H, W, 3) in BGR order, alpha dropped.
    8-bit files decode to the tool's pixels (the same libjpeg and libpng); 16-bit PNG and
    TIFF samples are cut to their high byte, as the tool's default --bits16 high (16-bit
    PNM, which the tool scales by its maxval, may differ)."""
    import cv2
    import numpy as np

    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise ValueError("cannot read the image")
    if image.dtype == np.uint16:
        image = (image >> 8).astype(np.uint8)
    if image.ndim == 3 and image.shape[2] == 4:
        image = image[:, :, :3]
    if image.ndim == 3 and image.shape[2] == 1:
        image = image[:, :, 0]
    return image


def output_paths(path, out_dir, types, fmt):
    name = os.path.splitext(os.path.basename(path))[0]
    if fmt == "npz":
        return [os.path.join(out_dir, name + ".npz")]
    return [os.path.join(out_dir, f"{name}-{t}.{fmt}") for t in types]


def detect_file(path, out_dir, types, fmt, scale, settings):
    """One task: detects the regions of one image file and writes its result files.
    Returns the summary row; the reason of a failure is in its error field."""
    import cv2  # noqa: F401  (imported before the clock starts, as peaklet)
    import peaklet

    start = time.perf_counter()
    row = {"image": path, "width": "", "height": "", "error": ""}
    try:
        image = read_image(path)
        row["height"], row["width"] = image.shape[:2]
        output = "boundary" if fmt in ("gf", "boundary") else "rle"
        regions = peaklet.detect(image, types, output=output, bgr=True, **settings)
        paths = output_paths(path, out_dir, types, fmt)
        if fmt == "npz":
            peaklet.save(paths[0], regions)
        else:
            for r, target in zip(regions, paths):
                r.write(target, fmt, scale)
        for r in regions:
            row[f"regions_type{r.type}"] = len(r)
    except Exception as e:  # reported in the summary; the other images go on
        row["error"] = f"{type(e).__name__}: {e}"
    row["seconds"] = f"{time.perf_counter() - start:.3f}"
    return row


def usable_cores():
    """The cores this process may run on (its affinity), as peaklet counts them."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def type_list(text):
    try:
        types = [int(t) for t in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no list of type ids") from None
    if any(not 1 <= t <= 14 for t in types) or len(set(types)) != len(types):
        raise argparse.ArgumentTypeError(f"{text!r}: type ids 1..14, each once")
    return types


def parse_arguments(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("images", nargs="+", metavar="IMAGE")
    p.add_argument("--out", required=True, metavar="DIR", help="folder for the result files")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=int, default=usable_cores(), metavar="N",
                   help="worker processes of the local cluster (default: the cores this "
                        "process may use)")
    p.add_argument("--timeout", type=float, default=60.0, metavar="S",
                   help="give up when no worker has been alive for S seconds (the images "
                        "not done are then reported as failed) or the scheduler cannot be "
                        "reached within S seconds (default 60)")
    p.add_argument("-t", "--types", type=type_list, default=[1, 2], metavar="LIST",
                   help="region type ids 1..14, comma-separated (default 1,2)")
    p.add_argument("-f", "--format", default="gf",
                   choices=["gf", "boundary", "rle", "aff", "ell", "oxford", "npz"])
    p.add_argument("--scale", type=float, default=1.0, help="ellipse scale for aff, ell and oxford")
    p.add_argument("--summary", metavar="PATH", help="summary CSV (default: DIR/summary.csv)")
    p.add_argument("--min-size", type=int, default=30)
    p.add_argument("--max-area", type=float, default=0.01)
    p.add_argument("--min-margin", type=float, default=10.0)
    p.add_argument("--min-areadiff", type=float, default=0.2)
    p.add_argument("--relative", action="store_true")
    p.add_argument("--replace-ext", action="store_true")
    p.add_argument("--nms-method", type=int, default=0)
    p.add_argument("--no-suppress", action="store_true")
    p.add_argument("--threads", type=int, default=1, metavar="N",
                   help="threads of one image's detection (default 1: the workers run in parallel)")
    p.add_argument("--no-progress", action="store_true", help="no progress line on a terminal")
    args = p.parse_args(argv)
    if args.workers < 1:
        p.error("--workers needs a number >= 1")
    if not args.timeout > 0 or args.timeout == float("inf"):
        p.error("--timeout needs a number of seconds > 0")
    if not 1e-6 <= args.scale <= 1e6:
        p.error("--scale needs a number from 1e-6 to 1e6")
    names = [os.path.splitext(os.path.basename(i))[0] for i in args.images]
    doubles = sorted({n for n in names if names.count(n) > 1})
    if doubles:
        p.error(f"images share the name {doubles[0]!r}: their result files would collide")
    return args


def settings_of(args):
    return dict(min_size=args.min_size, max_area=args.max_area, min_margin=args.min_margin,
                min_areadiff=args.min_areadiff, relative=args.relative,
                replace_ext=args.replace_ext, nms_method=args.nms_method,
                suppress=not args.no_suppress, threads=args.threads)


def check_settings(args):
    """Refuses bad detection settings before any task starts."""
    import numpy as np
    import peaklet

    try:
        peaklet.detect(np.zeros((1, 1), np.uint8), args.types, **settings_of(args))
    except (TypeError, ValueError) as e:
        print(f"batch.py: error: {e}", file=sys.stderr)
        sys.exit(2)


def write_summary(path, rows, types):
    fields = (["image", "width", "height"] + [f"regions_type{t}" for t in types] +
              ["seconds", "error", "retries"])
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fields, restval="", extrasaction="ignore",
                                lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def workers_alive(client):
    try:
        return len(client.scheduler_info()["workers"]) > 0
    except Exception:  # the scheduler itself is gone
        return False


def lost_row(image, error):
    return {"image": image, "error": f"{type(error).__name__}: {error}"}


def collect(client, futures, images, timeout, show):
    """The summary rows of the tasks that finish, by task key, taken as each finishes (a
    result kept by a worker that dies later would be lost), until all have finished or no
    worker has been alive for `timeout` seconds."""
    from distributed import wait

    rows = {}
    pending = dict(zip(futures, images))
    alive_at = time.monotonic()
    while pending:
        try:
            finished = wait(list(pending), timeout=1.0, return_when="FIRST_COMPLETED").done
        except TimeoutError:
            finished = set()
        except Exception:  # the scheduler is gone: its workers count as lost
            finished = set()
            time.sleep(1.0)
        for future in finished:
            try:
                rows[future.key] = future.result(timeout=timeout)
            except TimeoutError:  # its result went with its worker: computed again
                continue
            except Exception as e:  # the task itself was lost (its workers kept dying)
                rows[future.key] = lost_row(pending[future], e)
            del pending[future]
        if show:
            print(f"\r{len(rows)} of {len(futures)} images", end="", file=sys.stderr,
                  flush=True)
        if workers_alive(client):
            alive_at = time.monotonic()
        elif pending and time.monotonic() - alive_at > timeout:
            break
    if show:
        print(file=sys.stderr)
    return rows


def task_retries(dask_scheduler, keys):
    """Per task key, how often a worker died while it held the task (running or queued)."""
    tasks = dask_scheduler.tasks
    return {k: tasks[k].suspicious for k in keys if k in tasks}


def run(client, args):
    images = [os.path.abspath(i) for i in args.images]
    out_dir = os.path.abspath(args.out)
    futures = client.map(detect_file, images, out_dir=out_dir, types=args.types,
                         fmt=args.format, scale=args.scale, settings=settings_of(args),
                         pure=False)
    show = not args.no_progress and sys.stderr.isatty()
    done = collect(client, futures, images, args.timeout, show)
    if len(done) < len(futures):
        print(f"batch.py: error: no worker has been alive for {args.timeout:g} s; "
              f"{len(futures) - len(done)} of {len(futures)} images not done", file=sys.stderr)
    try:
        retries = client.run_on_scheduler(task_retries, keys=[f.key for f in futures])
    except Exception:  # the scheduler is gone or refuses to run functions
        retries = {}
    rows = []
    for image, future in zip(images, futures):
        row = done.get(future.key) or {
            "image": image, "error": f"not done: no worker alive for {args.timeout:g} s"}
        if future.key in retries:
            row["retries"] = retries[future.key]
        rows.append(row)
    client.cancel(futures)
    return rows


def main(argv=None):
    args = parse_arguments(argv)
    check_settings(args)
    os.makedirs(args.out, exist_ok=True)
    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout=args.timeout)
        except (OSError, TimeoutError) as e:
            print(f"batch.py: error: cannot reach the scheduler {args.scheduler} within "
                  f"{args.timeout:g} s: {e}", file=sys.stderr)
            return 1
        with client:
            rows = run(client, args)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            rows = run(client, args)
    summary = args.summary or os.path.join(args.out, "summary.csv")
    write_summary(summary, rows, args.types)
    for r in rows:
        if r.get("retries"):
            times = "once" if r["retries"] == 1 else f"{r['retries']} times"
            print(f"batch.py: {r['image']}: retried {times} after a worker died",
                  file=sys.stderr)
    failed = [r for r in rows if r.get("error")]
    for r in failed:
        print(f"batch.py: {r['image']}: {r['error']}", file=sys.stderr)
    print(f"{len(rows) - len(failed)} of {len(rows)} images done; summary in {summary}",
          file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
