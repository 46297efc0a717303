"""docs/protocol.schema.json against the table of command lines that the decoder is held to
(tests/protocol/command-lines.txt; the unit test CommandTable runs the decoder over it)."""

import os

import jsonschema
import pytest

from protocolschema import ROOT, SCHEMA, command_errors, event_errors

TABLE = os.path.join(ROOT, "tests", "protocol", "command-lines.txt")


def rows():
    with open(TABLE, encoding="utf-8") as f:
        for number, row in enumerate(f.read().split("\n"), 1):
            if not row or row.startswith("#"):
                continue
            assert row[:2] in ("+ ", "- "), f"line {number} is not a row"
            yield pytest.param(row[0] == "+", row[2:], id=f"line{number}")


def test_the_schema_is_a_valid_schema():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)


@pytest.mark.parametrize("taken, line", rows())
def test_the_schema_takes_exactly_the_rows_the_decoder_takes(taken, line):
    errors = command_errors(line)
    assert (not errors) == taken, errors


@pytest.mark.parametrize("line, valid", [
    ('{"event":"ready","protocol":1}', True),
    ('{"event":"ready","protocol":2}', False),
    ('{"event":"pasted","id":"p","readMs":4,"result":"read","snapshotMs":0}', True),
    ('{"event":"pasted","id":"p","result":"read","snapshotMs":0}', False),
    ('{"event":"pasted","id":"p","readMs":4,"result":"notRead","snapshotMs":0}', False),
    ('{"event":"pasted","id":"p","result":"copied"}', True),
    ('{"event":"pasted","id":"p","result":"copied","snapshotMs":0}', False),
    ('{"event":"pasted","id":"p","result":"failed"}', True),
    ('{"event":"field","id":"r","status":"noFocus"}', True),
    ('{"event":"field","id":"r","status":"read"}', False),
    ('{"before":"","event":"field","id":"r","status":"read"}', True),
    ('{"after":"x","event":"field","id":"r","status":"secure"}', False),
    ('{"event":"frontApp","id":"f","processId":null}', False),
    ('{"event":"key","state":"down","extra":1}', False),
    ('{"event":"escape"}', True),
    ('{"event":"bell"}', False),
])
def test_event_rules_the_schema_holds(line, valid):
    """The schema is strict about events: every line the end-to-end tests see is checked
    against it (helperproc.Helper), so these rules are held to the helper."""
    assert (not event_errors(line)) == valid
