"""--format yaml: the report in dose-distcheck's layout (its output-version
1.2), so that what reads dose's report reads this one: `report:` entries
with package, version, architecture, status and reasons, each a `missing`
(`pkg` with its `unsat-dependency`, and `depchains`) or a `conflict`
(`pkg1` with its `unsat-conflict`, `pkg2`, `depchain1`, `depchain2`); then
the counts, and with --summary dose's summary. Relations are written as
the stanzas write them (dose adds the architecture to each name), and a
chain that starts at the essential packages is left out, as dose leaves it
out. Needs PyYAML (Debian's python3-yaml)."""


def importable():
    try:
        import yaml  # noqa: F401
    except ImportError:
        return False
    return True


def package(triple, **extra):
    d = {'package': triple[0], 'version': triple[1], 'architecture': triple[2]}
    d.update(extra)
    return d


def depchains(chain):
    """dose's depchains: the chain up to the package the reason is about,
    each link with the relation that pulls in the next."""
    links = chain[:-1]
    if not links or links[0]['package'] is None:
        return None
    return [{'depchain': [package(link['package'], depends=link['depends']) for link in links]}]


def reason_entry(reason):
    if reason['kind'] == 'missing':
        last = reason['chain'][-1]
        entry = {'pkg': package(last['package'], **{'unsat-dependency': reason['depends']})}
        chains = depchains(reason['chain'])
        if chains:
            entry['depchains'] = chains
        return {'missing': entry}
    first, second = reason['packages']
    entry = {'pkg1': package(first, **{'unsat-conflict': reason['conflicts'] or first[0]}),
             'pkg2': package(second)}
    for key, chain in zip(('depchain1', 'depchain2'), reason['chains']):
        chains = depchains(chain)
        if chains:
            entry[key] = chains
    return {'conflict': entry}


def verdict_entry(v):
    entry = package((v['package'], v['version'], v['architecture']))
    entry['status'] = 'ok' if v['installable'] else 'broken'
    if 'reasons' in v:
        entry['reasons'] = [reason_entry(r) for r in v['reasons']]
    return entry


def write(stream, architectures, entries, counts, causes=None, explain=False):
    """The whole report on `stream`."""
    import yaml
    dumper = getattr(yaml, 'CSafeDumper', yaml.SafeDumper)
    head = {'output-version': '1.2', 'native-architecture': architectures[0]}
    if len(architectures) > 1:
        head['foreign-architecture'] = ','.join(architectures[1:])
    stream.write(yaml.dump(head, Dumper=dumper, sort_keys=False, default_flow_style=False))
    stream.write(yaml.dump({'report': entries}, Dumper=dumper, sort_keys=False, default_flow_style=False,
                           width=1 << 20))
    stream.write(yaml.dump(counts, Dumper=dumper, sort_keys=False, default_flow_style=False))
    if causes is not None:
        rows = []
        for cause, broken in causes.ranked():
            if cause[0] == 'missing':
                row = {'missing': {'pkg': package(cause[1], **{'unsat-dependency': cause[2]}),
                                   'breaks': len(broken)}}
            else:
                row = {'conflict': {'pkg1': package(cause[1]), 'pkg2': package(cause[2]),
                                    'breaks': len(broken)}}
            if explain:
                list(row.values())[0]['packages'] = [dict(zip(('package', 'version', 'architecture'),
                                                              name.split(' '))) for name in broken]
            rows.append(row)
        stream.write(yaml.dump({'missing-packages': causes.missing, 'conflict-packages': causes.conflict,
                                'summary': rows}, Dumper=dumper, sort_keys=False, default_flow_style=False,
                               width=1 << 20))
