"""--summary: broken packages grouped by root cause, as dose-distcheck's
summary groups them: each reason of a broken package that blames another
package counts that package as broken by it."""
from .verdicts import cause_key, verdict_identity


class Causes(object):
    def __init__(self):
        self.broken_by = {}   # cause key -> broken packages, in order
        self.missing = self.conflict = 0

    def add(self, v):
        me = (v['package'], v['version'], v['architecture'])
        for reason in v.get('reasons', ()):
            key = cause_key(reason)
            if key[0] == 'missing':
                self.missing += 1
            else:
                self.conflict += 1
            # A package's own relation or conflict is no cause it shares.
            if me in key[1:3]:
                continue
            self.broken_by.setdefault(key, []).append(verdict_identity(v))

    def ranked(self):
        """(cause, packages) shared by more than one package, most first."""
        shared = [(k, v) for k, v in self.broken_by.items() if len(v) > 1]
        shared.sort(key=lambda kv: -len(kv[1]))
        return shared
