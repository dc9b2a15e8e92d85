"""Records and fennic's containers on a real cluster: Dask with worker processes.

The record class is defined in a script's ``__main__``, as in a notebook, so
the workers receive it by value.  A map and a reduction run over 10^5
records, in batches held by `slimvec` and `slimrow`, and the results that
come back equal what the client computes itself.
"""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import UNDER_ASAN

# Only the child imports Dask: importing it here would start its threads in
# the test process itself, whose exit the leak checker of `make asan` reads.
if importlib.util.find_spec("distributed") is None:
    pytest.skip("distributed is not installed", allow_module_level=True)

CANNOT_START = 77  # the script's exit status when no worker process starts

SCRIPT = textwrap.dedent('''
    import sys
    from fennic import datastruct, slimrow, slimvec, Factory

    class Trade(datastruct, hashable=True):
        id: int
        qty: int
        price: float
        tags: tuple = Factory(tuple)

        def value(self):
            return self.qty * self.price

    def scale(batch):
        """Map: a new batch of new records."""
        return slimvec(Trade(t.id, t.qty * 2, t.price, t.tags + ("scaled",)) for t in batch)

    def total(batch):
        return sum(t.value() for t in batch)

    def column(batch):
        """Map to a slimrow of plain values."""
        return slimrow(*(t.qty for t in batch))

    def main():
        from distributed import Client, LocalCluster
        try:
            cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=40)
        except (OSError, RuntimeError, TimeoutError) as exc:
            print(f"no worker process could start: {exc!r}", file=sys.stderr)
            sys.exit(77)
        with cluster, Client(cluster) as client:
            trades = [Trade(i, i % 7, 0.5 + i % 3) for i in range(100_000)]
            batches = [slimvec(trades[i:i + 25_000]) for i in range(0, len(trades), 25_000)]
            on_workers = client.scatter(batches)     # each batch travels once

            scaled = client.map(scale, on_workers)
            back = client.gather(scaled)
            assert [type(b) for b in back] == [slimvec] * 4 and type(back[0][0]) is Trade
            assert back == [scale(b) for b in batches]
            assert back[0][1].tags == ("scaled",) and back[0][1].value() == 3.0

            grand = client.submit(sum, client.map(total, scaled)).result()
            assert grand == sum(total(scale(b)) for b in batches)

            rows = client.gather(client.map(column, on_workers))
            assert [type(r) for r in rows] == [slimrow] * 4 and rows == [column(b) for b in batches]
            distinct = client.gather(client.map(lambda b: len(set(b)), on_workers))
            assert sum(distinct) == len(trades)
        print("ok")

    if __name__ == "__main__":
        main()
''')


def test_map_and_reduce_over_records_on_worker_processes(tmp_path):
    script = tmp_path / "job.py"
    script.write_text(SCRIPT)
    env = dict(os.environ)
    if UNDER_ASAN:
        # The cluster's worker processes are ended with their threads still
        # running, so the interpreter's own thread and frame objects show as
        # leaks at their exit.  Memory errors are still reported; fennic's
        # leaks are checked by the rest of the suite.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300, env=env)
    if out.returncode == CANNOT_START:
        pytest.skip(out.stderr.strip().splitlines()[-1])
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "ok"
