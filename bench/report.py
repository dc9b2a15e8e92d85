"""Report structure and its plain-text, JSON and chart renderings.

A section is a table: one row per measured operation, one column per
implementation (the peers first, then the floor type, then fennic's).
Every figure is "lower is better" (time or bytes).  For each fennic column
the report adds the ratio to the best peer of that row: 0.50x means half the
time or half the bytes of the best peer, 2.00x twice as much.  A floor type
(``bench/floor/``) is a reference, not a peer: it is never the best peer, and
fennic's ratio to it is a column of its own ("/floor").
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from typing import Any

from .harness import Figure


@dataclass
class Row:
    label: str
    unit: str  # "ns", "B", "ms", ...
    figures: dict[str, Figure]

    def value(self, impl: str) -> float | None:
        fig = self.figures.get(impl)
        return fig.value if fig else None

    def best_peer(self, peers: list[str]) -> tuple[str, float] | None:
        """The lowest figure among ``peers``; on a tie, the first in order."""
        best: tuple[str, float] | None = None
        for p in peers:
            v = self.value(p)
            if v is not None and (best is None or v < best[1]):
                best = (p, v)
        return best

    def ratio_to(self, impl: str, other: str | None) -> float | None:
        mine, theirs = self.value(impl), self.value(other) if other else None
        if mine is None or theirs is None or theirs <= 0:
            return None
        return mine / theirs

    def ratio(self, impl: str, peers: list[str]) -> float | None:
        best = self.best_peer(peers)
        mine = self.value(impl)
        if best is None or mine is None or best[1] <= 0:
            return None
        return mine / best[1]


@dataclass
class Section:
    key: str
    title: str
    peers: list[str]
    fennic: list[str]
    rows: list[Row] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    # A reference column that is not a peer (a floor type built for the
    # benchmark): each fennic column also gets its ratio to it, "/floor".
    floor: str | None = None

    @property
    def columns(self) -> list[str]:
        return self.peers + ([self.floor] if self.floor else []) + self.fennic

    def add(self, label: str, unit: str, figures: dict[str, Figure]) -> Row:
        row = Row(label, unit, figures)
        self.rows.append(row)
        return row

    def row(self, label: str) -> Row | None:
        return next((r for r in self.rows if r.label == label), None)


def format_value(value: float | None, unit: str) -> str:
    if value is None:
        return "-"
    if unit == "B":
        return f"{round(value)}" if abs(value - round(value)) < 0.01 else f"{value:.1f}"
    if value >= 1000:
        return f"{value:,.0f}"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def format_ratio(ratio: float | None) -> str:
    return "-" if ratio is None else f"{ratio:.2f}x"


def render_section(sec: Section) -> str:
    if not sec.rows:
        return "\n".join([sec.title, "=" * len(sec.title), *sec.notes])
    header = ["", *sec.peers, *([sec.floor] if sec.floor else [])]
    for name in sec.fennic:
        header += [name, "ratio"] + (["/floor"] if sec.floor else [])
    header.append("best peer")
    lines_cells = [header]
    errors: dict[tuple[str, str], list[str]] = {}  # (impl, error) -> rows
    for row in sec.rows:
        cells = [f"{row.label} ({row.unit})"]
        for impl in sec.columns:
            fig = row.figures.get(impl)
            if fig is not None and fig.error:
                errors.setdefault((impl, fig.error), []).append(row.label)
                cell = "error"
            else:
                cell = format_value(fig.value if fig else None, row.unit)
            if fig is not None and fig.note:
                cell += "*"
            cells.append(cell)
            if impl in sec.fennic:
                cells.append(format_ratio(row.ratio(impl, sec.peers)))
                if sec.floor:
                    cells.append(format_ratio(row.ratio_to(impl, sec.floor)))
        best = row.best_peer(sec.peers)
        cells.append(best[0] if best else "-")
        lines_cells.append(cells)

    widths = [max(len(c[i]) for c in lines_cells) for i in range(len(header))]
    out = [sec.title, "=" * len(sec.title)]
    for n, cells in enumerate(lines_cells):
        parts = [cells[0].ljust(widths[0])]
        parts += [c.rjust(w) for c, w in zip(cells[1:-1], widths[1:-1])]
        parts.append(cells[-1].ljust(widths[-1]))
        out.append("  ".join(parts).rstrip())
        if n == 0:
            out.append("-" * len(out[-1]))

    spreads = [(fig.spread, row.label, impl)
               for row in sec.rows for impl, fig in row.figures.items()
               if fig.spread is not None]
    if spreads:
        spreads.sort()
        med = spreads[len(spreads) // 2][0]
        worst = spreads[-1]
        out.append(f"spread (interquartile range / median): typical {med:.1%}, "
                   f"worst {worst[0]:.1%} ({worst[1]}, {worst[2]})")
    notes = [f"* {row.label}, {impl}: {fig.note}"
             for row in sec.rows for impl, fig in row.figures.items() if fig.note]
    out += notes
    out += [f"error: {impl} ({', '.join(rows)}): {err}"
            for (impl, err), rows in errors.items()]
    out += sec.notes
    return "\n".join(out)


def to_json(sections: list[Section], meta: dict[str, Any],
            goals: list[dict[str, Any]]) -> str:
    data = {
        "meta": meta,
        "goals": goals,
        "sections": [
            {
                "key": s.key,
                "title": s.title,
                "peers": s.peers,
                "fennic": s.fennic,
                "floor": s.floor,
                "notes": s.notes,
                "rows": [
                    {
                        "label": r.label,
                        "unit": r.unit,
                        "figures": {k: f.as_json() for k, f in r.figures.items()},
                        "ratios": {f: r.ratio(f, s.peers) for f in s.fennic},
                        "floor_ratios": {f: r.ratio_to(f, s.floor) for f in s.fennic},
                        "best_peer": (r.best_peer(s.peers) or (None,))[0],
                    }
                    for r in s.rows
                ],
            }
            for s in sections
        ],
    }
    return json.dumps(data, indent=1)


def _chart_bars(sec: Section) -> list[tuple[str, str, list[float | None]]]:
    """(legend label, fennic column, ratios per row) for every bar series."""
    bars = []
    for name in sec.fennic:
        bars.append((f"{name} / best peer", name, [r.ratio(name, sec.peers) for r in sec.rows]))
        if sec.floor:
            bars.append((f"{name} / floor type", name,
                         [r.ratio_to(name, sec.floor) for r in sec.rows]))
    return bars


def draw_chart(sections: list[Section], path: str) -> str | None:
    """Bar chart of fennic's ratios; None if matplotlib is missing.

    One panel per section, one bar group per operation: for each fennic
    column its ratio to the best peer (solid) and, where the section has a
    floor type, to the floor (hatched), each bar labelled with its value, on
    a log scale around the 1.0x line (below it fennic wins).
    """
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter
    except ImportError:
        return None
    panels = [s for s in sections if s.fennic and s.rows]
    if not panels:
        return None
    colors = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    ncols = 2 if len(panels) > 2 else 1
    nrows = (len(panels) + ncols - 1) // ncols
    fig, axes = plt.subplots(nrows, ncols, figsize=(8.5 * ncols, 3.8 * nrows), squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax, sec in zip(axes.flat, panels):
        labels = [r.label for r in sec.rows]
        bars = _chart_bars(sec)
        width = min(0.8 / len(bars), 0.3)
        for k, (legend, name, ratios) in enumerate(bars):
            color = colors[sec.fennic.index(name) % len(colors)]
            floor = legend.endswith("floor type")
            xs = [i + (k + 0.5 - len(bars) / 2) * width for i in range(len(labels))]
            heights = [x if x is not None and math.isfinite(x) and x > 0 else float("nan")
                       for x in ratios]
            drawn = ax.bar(xs, heights, width, label=legend, color="white" if floor else color,
                           edgecolor=color, hatch="///" if floor else None, linewidth=0.8)
            ax.bar_label(drawn, labels=["" if h != h else f"{h:.2f}" for h in heights],
                         fontsize=6, rotation=90, padding=2)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(FixedLocator([0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5,
                                                 10, 20, 50, 100]))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}x"))
        ax.grid(axis="y", which="major", linewidth=0.3, alpha=0.5)
        ax.yaxis.set_minor_formatter(NullFormatter())
        lo, hi = ax.get_ylim()
        ax.set_ylim(min(lo, 0.4), max(hi, 2.0) * 2.2)  # room for the labels
        ax.set_xlim(-0.6, len(labels) - 0.4)
        ax.set_title(sec.title, fontsize=9)
        ax.set_xticks(range(len(labels)))
        ax.set_xticklabels(labels, rotation=25, ha="right", fontsize=7)
        ax.tick_params(axis="y", labelsize=7)
        ax.legend(fontsize=7, ncol=2, loc="upper left")
    fig.suptitle("fennic's figures as ratios: to the best peer (solid) and to the floor type "
                 "(hatched); lower is better, below 1.0x fennic wins", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.98))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
