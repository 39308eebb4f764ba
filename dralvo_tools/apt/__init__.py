"""Where apt keeps its lists: apt's sources read as apt reads them, and each
index target's list file, Release file, keyring and path inside the Release,
without asking apt for each one.

    config = AptConfig.from_apt()          # one `apt-config dump`
    for target in index_targets(config):
        print(target.created_by, target.list_file, target.release_file,
              target.meta_key)

What a machine decides (architectures, the Dir::* folders, Acquire::Languages,
the index target templates) comes from one `apt-config dump` call; APT_CONFIG
in `environ` points it at a private configuration, and `overrides` replace
single settings. Without apt, AptConfig() holds apt's defaults.

Not covered: the `cdrom:` method's own list names, and `mirror+` URIs' mirror
lists. Python 2.7 and 3.

The parts: config.py (the configuration), source_lists.py (the sources
files), filenames.py (apt's escaped names), targets.py (the index targets
and their Release files); this package gives them one name.
"""
from .config import (DEFAULTS, FALSE_WORDS, TRUE_WORDS, AptConfig,  # noqa: F401
                        environment_languages, native_text, parse_dump, read_text,
                        string_to_bool)
from .filenames import (FILENAME_ESCAPED, URI_ESCAPED, quote, uri_encode,  # noqa: F401
                           uri_to_filename)
from .source_lists import (LIST_OPTIONS, PLAIN_OPTIONS, Source, SourcesError,  # noqa: F401
                              deb822_stanzas, fixup_uri, parse_deb822, parse_one_line,
                              quote_words, read_sources)
from .targets import (Release, Target, enabled_targets, existing, index_targets,  # noqa: F401
                         plus_minus)

__all__ = ['AptConfig', 'Source', 'Target', 'SourcesError', 'read_sources', 'index_targets',
           'Release', 'uri_to_filename']
