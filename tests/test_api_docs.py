"""The README and the API reference: examples run as written and print what they say,
the options table matches the options, and every public name is documented."""

import pathlib
import re
import subprocess
import sys

import pytest

import fennic

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
REFERENCE = (ROOT / "docs" / "api.md").read_text()


def _examples(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def _expected_output(block):
    """The comments on `print(...)` lines: what each call prints."""
    return [line.split("# ", 1)[1].strip()
            for line in block.splitlines()
            if line.lstrip().startswith("print(") and "# " in line]


def test_readme_examples_run_and_print_what_they_say(tmp_path):
    # One script, run as a program of its own, so that pickling finds the
    # classes under __main__ as it would for a user.
    blocks = _examples(README)
    assert len(blocks) >= 6
    script = tmp_path / "readme_tour.py"
    script.write_text("\n".join(blocks))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    printed = [line.strip() for line in out.stdout.splitlines()]
    assert printed == [line for block in blocks for line in _expected_output(block)]


def _table_rows(text, heading):
    section = text.split(heading, 1)[1]
    return re.findall(r"^\| `(\w+)` \| `(\w+)` \|", section, re.M)


@pytest.mark.parametrize("text, heading", [(README, "### Options"), (REFERENCE, "## Options")])
def test_options_tables_match_the_options(text, heading):
    rows = _table_rows(text, heading)
    assert {name: value == "True" for name, value in rows} == fennic._OPTION_DEFAULTS
    assert len(rows) == len(fennic._OPTION_DEFAULTS)


PUBLIC = sorted(
    set(fennic.__all__)
    | {f"_slotbase.{n}" for n in ("slotbaseiter",)}
    | {f"_slimrow.{n}" for n in ("slimrowiter",)}
    | {f"_chainseq.{n}" for n in ("linkeditem", "dlinkeditem", "iterchainseq", "iterdchainseq")}
)


@pytest.mark.parametrize("name", PUBLIC)
def test_every_public_name_has_a_reference_entry(name):
    short = name.rsplit(".", 1)[-1]
    assert re.search(rf"^### `{re.escape(short)}\b", REFERENCE, re.M), name


def test_python_layer_names_have_docstrings():
    # The extension types carry the doc strings their modules give them; the
    # stubs document them for editors.
    for obj in (fennic, fennic.datatype, fennic.make_class):
        assert obj.__doc__ and len(obj.__doc__.strip()) > 20
