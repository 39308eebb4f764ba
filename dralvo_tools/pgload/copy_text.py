"""Values in PostgreSQL's COPY text format, from the raw bytes of a list.

A value is text only when it is valid UTF-8 without a NUL byte; everything
else travels as bytea, so no byte is ever changed on the way."""
import json
import re

NULL = b'\\N'
# Bytes that COPY's text format reads as syntax inside a column.
COPY_SPECIAL = re.compile(b'[\\\\\t\n\r]')
COPY_ESCAPES = {b'\\': b'\\\\', b'\t': b'\\t', b'\n': b'\\n', b'\r': b'\\r'}
# Control bytes that JSON must escape (the newline aside, handled on its own).
CONTROL_BUT_NEWLINE = bytes(bytearray(range(0x20))).replace(b'\n', b'')


def escape(value):
    """A bytes value as one COPY text column (the caller knows it is text)."""
    if COPY_SPECIAL.search(value) is None:
        return value
    return COPY_SPECIAL.sub(lambda m: COPY_ESCAPES[m.group()], value)


def is_text(value):
    """Whether the bytes can be a text or jsonb value unchanged."""
    if b'\0' in value:
        return False
    if value.isascii():
        return True
    try:
        value.decode('utf-8')
    except UnicodeDecodeError:
        return False
    return True


def bytea(value):
    """Raw bytes as a bytea column: hex form, escaped for COPY."""
    return b'\\\\x' + value.hex().encode('ascii')


def text_array(words):
    """A tuple of text words as a text[] column, every element quoted."""
    if not words:
        return b'{}'
    body = b'","'.join(words)
    if b'"' in body or b'\\' in body:
        body = b'","'.join(w.replace(b'\\', b'\\\\').replace(b'"', b'\\"') for w in words)
    return escape(b'{"' + body + b'"}')


def is_plain(value):
    """Whether the bytes are text that JSON escapes only for the newline, the
    quote and the backslash: valid UTF-8 without a control byte but the
    newline (so no NUL). A C-speed pass or two, no regular expression."""
    if len(value.translate(None, CONTROL_BUT_NEWLINE)) != len(value):
        return False
    if value.isascii():
        return True
    try:
        value.decode('utf-8')
    except UnicodeDecodeError:
        return False
    return True


def json_object(pairs, plain):
    """(key, value) byte pairs, all known to be text, as a jsonb column;
    `plain` says that no key or value holds a control byte but the newline.

    A plain stanza's JSON is made on the joined bytes with a handful of
    C-speed replaces (NUL and \\x01 hold the separators' places, as no value
    holds them); anything else goes through the json module."""
    if not pairs:
        return b'{}'
    if plain:
        body = b'\x01'.join(map(b'\x00'.join, pairs))
        body = (body.replace(b'\\', b'\\\\\\\\').replace(b'"', b'\\\\"')
                .replace(b'\n', b'\\\\n').replace(b'\x00', b'":"').replace(b'\x01', b'","'))
        return b'{"' + body + b'"}'
    decoded = dict((k.decode('utf-8'), v.decode('utf-8')) for k, v in pairs)
    encoded = json.dumps(decoded, ensure_ascii=False, separators=(',', ':'))
    # json leaves no raw tab, newline or carriage return: only its own
    # backslashes need doubling for COPY.
    return encoded.replace('\\', '\\\\').encode('utf-8')


def raw_fields(pairs):
    """Fields that cannot be text, as the stanza lines they came from
    (`Name: value`), for a bytea column; NULL when there are none."""
    if not pairs:
        return NULL
    return bytea(b''.join(k + b': ' + v + b'\n' for k, v in pairs))
