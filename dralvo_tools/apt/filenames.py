"""apt's names for what it downloads: a URI's list file name (scheme and
credentials left out, escaped, '/' made '_') and a suite escaped inside a
URI. Python 2.7 and 3.
"""
import re

# The characters apt escapes in a list's file name (besides '%', controls,
# space and non-ASCII), and in a suite inside a URI.
FILENAME_ESCAPED = frozenset(bytearray(b'\\|{}[]<>"^~_=!@#$%^&*'))
URI_ESCAPED = frozenset(bytearray(b'+~ '))


def quote(text, escaped):
    out = []
    for byte in bytearray(text if isinstance(text, bytes) else text.encode('utf-8')):
        if byte in escaped or byte == 0x25 or byte <= 0x20 or byte >= 0x7f:
            out.append('%%%02x' % byte)
        else:
            out.append(chr(byte))
    return ''.join(out)


def uri_encode(part):
    return quote(part, URI_ESCAPED)


def uri_to_filename(uri):
    """apt's file name for what it downloads from `uri`: scheme, user and
    password left out, host[:port] and path escaped, '/' made '_'."""
    colon = uri.find(':')
    if colon < 0:
        colon = len(uri)
    rest = uri[colon + 1:]
    host = ''
    if rest.startswith('//'):
        rest = rest[2:]
        slash, bracket = 0, False
        while slash < len(rest) and (rest[slash] != '/' or bracket):
            if rest[slash] == '[':
                bracket = True
            elif bracket and rest[slash] == ']':
                bracket = False
            slash += 1
        host, path = rest[:slash], rest[slash:]
        host = host.rpartition('@')[2]
        port_end = max(host.rfind(']') + 1, 0)
        host = host.replace('[', '').replace(']', '')
        if port_end:
            port_end -= 2   # the two brackets are gone
        port = host.rfind(':')
        if port >= 0 and port >= port_end:
            number = re.match(r'\d*', host[port + 1:]).group()
            host = host[:port] + (':' + str(int(number)) if number and int(number) else '')
    else:
        path = rest
    if not path:
        path = '/'
    elif not path.startswith('/'):
        path = '/' + path
    return quote(host + path, FILENAME_ESCAPED).replace('/', '_')
