"""Print fennic's benchmark report: ``python -m bench [--quick] [--json] [--chart]``."""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import os
import platform
import sys
import time
import traceback

from . import collector, containers, goals, linked, pickles, records, release, workload
from .harness import CLOCKS, FULL, QUICK, Settings, describe_error, use_clock
from .report import Section, draw_chart, render_section, to_json

SECTIONS = ["records", "pickles", "collector", "workload", "slimvec", "slimrow", "linked",
            "release"]
RESULTS = os.path.join(os.path.dirname(__file__), "results")


def machine() -> dict[str, str]:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    def version(dist: str) -> str:
        try:
            return importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            return "not installed"

    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "python": sys.version.split()[0] + " " + platform.python_implementation(),
        "platform": platform.platform(),
        "cpu": f"{cpu} ({os.cpu_count()} logical CPUs)",
        "fennic": version("fennic"),
        "peers": ", ".join(f"{d} {version(d)}" for d in ("attrs", "msgspec", "llist")),
    }


def run_sections(names: list[str], settings: Settings, log) -> list[Section]:
    runners = {
        "records": lambda: [records.run(3, settings), records.run(10, settings)],
        "pickles": lambda: [pickles.run(3, settings), pickles.run(10, settings)],
        "collector": lambda: [collector.run(settings)],
        "workload": lambda: [workload.run(settings)],
        "slimvec": lambda: [containers.run_slimvec(settings)],
        "slimrow": lambda: [containers.run_slimrow(settings)],
        "linked": lambda: [linked.run(settings)],
        "release": lambda: [release.run(settings)],
    }
    out: list[Section] = []
    for name in names:
        t0 = time.perf_counter()
        try:
            out += runners[name]()
        except Exception as exc:  # one broken section must not cost the others
            traceback.print_exc()
            out.append(Section(name, f"Section {name}", [], [],
                               notes=[f"section failed: {describe_error(exc)}"]))
        log(f"[{name}: {time.perf_counter() - t0:.1f} s]")
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="fewer and shorter samples: a first look in under a minute")
    parser.add_argument("--only", action="append", choices=SECTIONS, metavar="SECTION",
                        help=f"run only this section (repeatable): {', '.join(SECTIONS)}")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="cpu: CPU time of the measuring thread (default, robust "
                             "on a busy machine); wall: elapsed time")
    parser.add_argument("--json", nargs="?", const="", metavar="PATH",
                        help="also write the figures as JSON (default: bench/results/)")
    parser.add_argument("--chart", nargs="?", const="", metavar="PATH",
                        help="also draw the ratios as a bar chart, if matplotlib is installed")
    args = parser.parse_args(argv)

    settings = QUICK if args.quick else FULL
    use_clock(args.clock)
    meta = machine()
    meta["mode"] = "quick" if args.quick else "full"
    meta["clock"] = args.clock

    def log(msg: str) -> None:
        print(msg, file=sys.stderr, flush=True)

    t0 = time.perf_counter()
    sections = run_sections(args.only or SECTIONS, settings, log)
    meta["seconds"] = f"{time.perf_counter() - t0:.0f}"
    checked = goals.check(sections)

    print("fennic benchmark report")
    for key, value in meta.items():
        print(f"  {key}: {value}")
    print("Figures are medians of repeated samples taken in one process, all")
    print("implementations of an operation sampled in turn; times are "
          + ("CPU time of the measuring thread." if args.clock == "cpu" else "elapsed time."))
    print("Lower is better; ratio = fennic / best peer (below 1.00x fennic wins).")
    for sec in sections:
        print()
        print(render_section(sec))
    print()
    print(goals.render(checked))

    stamp = meta["date"].replace(":", "-")
    if args.json is not None:
        path = args.json or os.path.join(RESULTS, f"bench-{stamp}.json")
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "w") as f:
            f.write(to_json(sections, meta, checked))
        log(f"figures written to {path}")
    if args.chart is not None:
        path = args.chart or os.path.join(RESULTS, f"bench-{stamp}.png")
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        drawn = draw_chart(sections, path)
        log(f"chart written to {drawn}" if drawn else "no chart: matplotlib is not installed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
