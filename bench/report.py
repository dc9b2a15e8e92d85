"""Report structure and its plain-text, JSON and chart renderings.

A section is a table: one row per measured operation, one column per
implementation (the peers first, then fennic's).  Every figure is "lower is
better" (time or bytes).  For each fennic column the report adds the ratio
to the best peer of that row: 0.50x means half the time or half the bytes of
the best peer, 2.00x twice as much.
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


def draw_chart(sections: list[Section], path: str) -> str | None:
    """Bar chart of fennic's ratios to the best peer; None if no matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        return None
    panels = [s for s in sections if s.fennic and s.rows]
    if not panels:
        return None
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 3.2 * len(panels)), squeeze=False)
    for ax, sec in zip(axes[:, 0], panels):
        labels = [r.label for r in sec.rows]
        width = 0.8 / len(sec.fennic)
        for k, name in enumerate(sec.fennic):
            ratios = [r.ratio(name, sec.peers) for r in sec.rows]
            xs = [i + k * width for i in range(len(labels))]
            ax.bar(xs, [x if x is not None and math.isfinite(x) else float("nan")
                        for x in ratios], width, label=name)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}x"))
        ax.yaxis.set_minor_formatter(FuncFormatter(lambda y, _: ""))
        ax.set_title(sec.title + " (ratio to best peer, lower is better)", fontsize=9)
        ax.set_xticks([i + 0.4 - width / 2 for i in range(len(labels))])
        ax.set_xticklabels(labels, rotation=30, ha="right", fontsize=7)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
