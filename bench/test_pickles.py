"""The pickled-lists section on a short list: every row measured, sizes as pickle makes them."""

from __future__ import annotations

import dataclasses

from bench import pickles
from bench.harness import QUICK


def test_section_measures_every_row_and_records_pickle_as_small_as_namedtuples(monkeypatch):
    monkeypatch.setattr(pickles, "COUNT", 200)
    sec = pickles.run(3, dataclasses.replace(QUICK, repeats=1, min_time=0.0))
    assert [r.label for r in sec.rows] == ["bytes per record", "dumps per record",
                                           "loads per record"]
    size = sec.row("bytes per record")
    for impl in sec.fennic:
        assert size.value(impl) == size.value("namedtuple")
        assert all(sec.row(label).value(impl) > 0 for label in ("dumps per record",
                                                                "loads per record"))
