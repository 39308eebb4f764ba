"""Whether a Release is fresh, as apt decides it (debReleaseIndex::Load
and pkgAcqMetaBase::VerifyVendor): its Date may be ahead of the clock by
Acquire::Max-FutureTime (10 s) or the source's date-max-future; it expires
at its Valid-Until, brought forward to Date + Acquire::Max-ValidTime (or
valid-until-max) and put back to Date + Acquire::Min-ValidTime (or
valid-until-min); check-date=no (Acquire::Check-Date) turns both checks
off, check-valid-until=no (Acquire::Check-Valid-Until) the second. The
Acquire settings also come per Label (Acquire::Max-ValidTime::LABEL). A
Date apt cannot read is a warning, a Valid-Until a refusal. Dates are read
as apt's RFC1123StrToTime reads them, and the messages are apt's.
Python 2.7 and 3.
"""
import calendar
import re

from ..apt import string_to_bool

WEEKDAYS = ('sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat')
CLOCK = re.compile(r'\A(\d{1,2}):(\d{1,2}):(\d{1,2})\Z')


class Verdict(object):
    """`status` None for a fresh Release, else EXPIRED or NOT YET VALID with
    apt's `detail`; `warnings` apt's warnings either way; `unreadable` where
    apt cannot read the Valid-Until (and so refuses the Release as weak)."""

    def __init__(self, status=None, detail='', warnings=(), unreadable=False):
        self.status, self.detail, self.warnings = status, detail, list(warnings)
        self.unreadable = unreadable


def field(stanza, name):
    """A field's value (text, its ends trimmed) matched ignoring case, as
    apt's FindS finds it; '' where there is none."""
    wanted = name.lower().encode('ascii')
    for key, value in stanza.items():
        if key.lower() == wanted:
            return value.decode('utf-8', 'replace').strip()
    return ''


def c_number(text, base):
    """The integer strtol/strtoull read at the start of `text`, or None
    where no digit is read (base 0: 0x for hexadecimal, 0 for octal)."""
    match = re.match(r'\s*([+-]?)(0[xX][0-9a-fA-F]+|[0-9]+)' if base == 0 else
                     r'\s*([+-]?)([0-9]+)', text)
    if match is None:
        return None
    digits = match.group(2)
    if base == 0 and digits[:2].lower() == '0x':
        value = int(digits[2:], 16)
    elif base == 0 and len(digits) > 1 and digits[0] == '0':
        value = int(re.match('[0-7]*', digits).group() or '0', 8)
    else:
        value = int(digits)
    return -value if match.group(1) == '-' else value


def setting(config, name, default):
    """Configuration::FindI: the number a setting starts with, else `default`."""
    value = c_number(config.find(name), 0)
    return default if value is None else value


def time_option(options, name):
    """A source's time option (strtoull, base 10), 0 where not given."""
    value = c_number(options.get(name, ''), 10) if name in options else None
    return value or 0


def tri_state(options, name):
    """A source's yes/no option: True, False, or None where not given."""
    if name not in options:
        return None
    return bool(string_to_bool(options[name], False))


def month_number(name):
    """apt's MonthConv: the month (1-12) its first letters make, January
    for any other word."""
    name = (name.lower() + '  ')[:3]
    first = {'a': 4 if name[1] == 'p' else 8, 'd': 12, 'f': 2, 'm': 3 if name[2] == 'r' else 5,
             'n': 11, 'o': 10, 's': 9}
    if name[0] == 'j':
        return 1 if name[1] == 'a' else 6 if name[2] == 'n' else 7
    return first.get(name[0], 1)


def rfc1123_time(text):
    """A date as seconds since the epoch, read as apt's RFC1123StrToTime
    reads it (RFC 1123, RFC 850 and asctime forms; the zone GMT, UTC, Z or
    a numeric zero), or None."""
    words = text.split()
    if not words or words[0].lower()[:3] not in WEEKDAYS:
        return None
    weekday = words[0]
    try:
        if len(weekday) == 4:
            if weekday[3] != ',' or len(words) != 6:
                return None
            day, month, year, clock, zone = words[1:]
            day, year = int(day), int(year)
            month = month_number(month)
        elif len(weekday) == 3:
            if len(words) != 5:
                return None
            month, day, clock, year = words[1:]
            day, year, zone = int(day), int(year), 'UTC'
            month = month_number(month)
        elif len(weekday) < 3 or weekday[-1] != ',' or len(words) != 4:
            return None
        else:
            datespec, clock, zone = words[1:]
            parts = datespec.split('-')
            if len(parts) != 3 or not parts[0].isdigit() or not parts[2].isdigit():
                return None
            day, month, year = int(parts[0]), month_number(parts[1]), 1900 + int(parts[2])
    except ValueError:
        return None
    if zone not in ('GMT', 'UTC', 'Z') and not re.match(r'\A[+-]?0+\Z', zone):
        return None
    found = CLOCK.match(clock)
    if found is None or not 0 <= year <= 9999 or not 1 <= day <= 31:
        return None
    hour, minute, second = (int(g) for g in found.groups())
    if hour > 23 or minute > 59 or second > 61:
        return None
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))


def time_to_str(seconds):
    """A span as apt prints it (TimeToStr): 1d 0h 0min 1s, 24h 0min 0s, 48s."""
    if seconds > 86400:
        return '%dd %dh %dmin %ds' % (seconds // 86400, seconds // 3600 % 24,
                                      seconds // 60 % 60, seconds % 60)
    if seconds > 3600:
        return '%dh %dmin %ds' % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    if seconds > 60:
        return '%dmin %ds' % (seconds // 60, seconds % 60)
    return '%ds' % seconds


def by_label(config, name, default, label):
    value = setting(config, name, default)
    return setting(config, name + '::' + label, value) if label else value


def freshness(stanza, options, config, now, uri, path, max_future=None):
    """apt's Verdict on a Release's dates at `now`: `options` the source's,
    `config` apt's (AptConfig), `uri` the Release's URI and `path` its file
    (apt names both in its messages); `max_future`, where given, in place
    of Acquire::Max-FutureTime."""
    warnings = []
    date = rfc1123_time(field(stanza, 'Date'))
    if date is None:
        warnings.append("Invalid 'Date' entry in Release file %s" % path)
        date = 0
    label = field(stanza, 'Label')
    not_before = valid_until = 0
    check_date = tri_state(options, 'check-date')
    if check_date is None:
        check_date = config.find_bool('Acquire::Check-Date', True)
    if check_date:
        if max_future is None:
            max_future = by_label(config, 'Acquire::Max-FutureTime', 10, label)
        max_future = time_option(options, 'date-max-future') or int(max_future)
        not_before = date - max_future
        check_valid_until = tri_state(options, 'check-valid-until')
        if check_valid_until is None:
            check_valid_until = config.find_bool('Acquire::Check-Valid-Until', True)
        if check_valid_until:
            text = field(stanza, 'Valid-Until')
            if text:
                valid_until = rfc1123_time(text)
                if valid_until is None:
                    return Verdict('EXPIRED', "Invalid '%s' entry in Release file %s"
                                   % ('Valid-Until', path), warnings, unreadable=True)
            max_age = time_option(options, 'valid-until-max') or by_label(
                config, 'Acquire::Max-ValidTime', 0, label)
            min_age = time_option(options, 'valid-until-min') or by_label(
                config, 'Acquire::Min-ValidTime', 0, label)
            if min_age and valid_until and valid_until < date + min_age:
                valid_until = date + min_age
            if max_age and date and (not valid_until or valid_until > date + max_age):
                valid_until = date + max_age
    now = int(now)
    if valid_until > 0 and now - valid_until > 0:
        return Verdict('EXPIRED', 'Release file for %s is expired (invalid since %s). Updates for '
                       'this repository will not be applied.' % (uri, time_to_str(now - valid_until)),
                       warnings)
    if not_before > 0 and not_before - now > 0:
        return Verdict('NOT YET VALID', 'Release file for %s is not valid yet (invalid for another '
                       '%s). Updates for this repository will not be applied.'
                       % (uri, time_to_str(not_before - now)), warnings)
    return Verdict(None, '', warnings)
