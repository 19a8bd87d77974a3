"""Renaming a source state dict into our tensor names.

A family lists rules as (source pattern, our pattern); `{i}` and `{j}` stand for layer numbers. Every
source tensor must be claimed by exactly one rule or listed as ignored, so a checkpoint with parts the
converter does not know about is refused instead of converted without them.
"""

import re


def _compile(pattern):
    parts = re.split(r"(\{[a-z]\})", pattern)
    regex = "".join(f"(?P<{p[1]}>[0-9]+)" if re.fullmatch(r"\{[a-z]\}", p) else re.escape(p) for p in parts)
    return re.compile(regex + r"\Z")


class NameMap:
    def __init__(self, rules, ignore=()):
        self.rules = [(_compile(src), dst) for src, dst in rules]
        self.ignore = [_compile(p) for p in ignore]

    def target(self, source):
        """Our name for `source`, None for an ignored tensor; KeyError for a tensor no rule knows."""
        for pattern in self.ignore:
            if pattern.match(source):
                return None
        for pattern, dst in self.rules:
            m = pattern.match(source)
            if m:
                return dst.format(**m.groupdict())
        raise KeyError(source)

    def rename(self, state):
        """{our name: array} for the whole state dict; refuses unknown tensors all at once."""
        out, unknown = {}, []
        for source, value in state.items():
            try:
                name = self.target(source)
            except KeyError:
                unknown.append(source)
                continue
            if name is not None:
                if name in out:
                    raise ValueError(f"two source tensors map to {name!r}")
                out[name] = value
        if unknown:
            raise ValueError("tensors this converter does not know: " + ", ".join(sorted(unknown)[:20]))
        return out


def require(tensors, names):
    missing = [n for n in names if n not in tensors]
    if missing:
        raise ValueError("source lacks tensors: " + ", ".join(missing[:20]))
