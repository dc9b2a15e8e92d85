"""Build every floor module: ``python -m bench.floor [--force]``."""

from __future__ import annotations

import sys

from . import FloorBuildError, build_all


def main(argv: list[str]) -> int:
    try:
        built = build_all(force="--force" in argv)
    except FloorBuildError as exc:
        print(exc, file=sys.stderr)
        return 1
    for name, path in built.items():
        print(f"floor module {name}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
