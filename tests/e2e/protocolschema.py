"""docs/protocol.schema.json, applied to lines as the helper reads and writes them."""

import decimal
import json
import os

import jsonschema

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA_FILE = os.path.join(ROOT, "docs", "protocol.schema.json")

with open(SCHEMA_FILE) as _f:
    SCHEMA = json.load(_f)


def _validator(definition):
    # The definitions of the schema with one of them at the top.
    return jsonschema.Draft202012Validator(
        {"$schema": SCHEMA["$schema"], "$defs": SCHEMA["$defs"],
         "$ref": f"#/$defs/{definition}"})


COMMANDS = _validator("command")
EVENTS = _validator("event")


class NotJson(ValueError):
    pass


def _no_constants(name):
    raise NotJson(f"{name} is not JSON")


def _check_strings(value):
    """Strings must be Unicode: an unpaired surrogate escape is refused, as JSON parsers that
    keep to RFC 8259's interoperable subset do."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise NotJson("unpaired surrogate") from None
    elif isinstance(value, dict):
        for k, v in value.items():
            _check_strings(k)
            _check_strings(v)
    elif isinstance(value, list):
        for v in value:
            _check_strings(v)


def parse_line(line):
    """A line as the helper reads JSON: numbers with a fraction or an exponent stay decimals
    (never integers, as 12.0 would under JSON Schema's own rule), and NaN, Infinity and
    unpaired surrogates are not JSON."""
    if isinstance(line, bytes):
        line = line.decode("utf-8")
    try:
        value = json.loads(line, parse_float=decimal.Decimal, parse_constant=_no_constants)
    except json.JSONDecodeError as error:
        raise NotJson(str(error)) from None
    _check_strings(value)
    return value


def command_errors(line):
    """Why the line is no command by the schema; empty when it is one."""
    try:
        value = parse_line(line)
    except NotJson as error:
        return [str(error)]
    return [error.message for error in COMMANDS.iter_errors(value)]


def event_errors(line):
    """Why the line is no event by the schema; empty when it is one."""
    try:
        value = parse_line(line)
    except (NotJson, UnicodeDecodeError) as error:
        return [str(error)]
    return [error.message for error in EVENTS.iter_errors(value)]
