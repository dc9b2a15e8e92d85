"""fennic's benchmark suite: ``python -m bench`` prints the side-by-side report."""
