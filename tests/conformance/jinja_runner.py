#!/usr/bin/env python3
"""Renders templates with Python's Jinja2 the way kpz's renderer is set up:
default undefined, no autoescape, trim_blocks and lstrip_blocks off, the
template's last line feed kept, tojson replaced by compact sorted JSON
without HTML escaping, and shquote added.

Usage: jinja_runner.py CASES.json OUT.json
CASES.json is a list of {"template": text, "data": JSON text or null} (the
data as text, so that its key order is the file's); OUT.json
becomes a list of {"ok": true, "out": text} or {"ok": false, "error": text}.
jinja_runner.py --file TEMPLATE renders one template file with no data, the
way the benchmark compares whole processes."""
import json
import sys

import jinja2


def tojson(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True, allow_nan=False)
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")


def shquote(value):
    return "'" + str(value).replace("'", "'\\''") + "'"


class Loader(jinja2.BaseLoader):
    """Serves the template under its own name and reads every other name from
    the file system (absolute as given, relative from the working directory)."""

    def __init__(self, name, text):
        self.name = name
        self.text = text

    def get_source(self, environment, template):
        if template == self.name:
            return self.text, None, lambda: True
        try:
            with open(template, encoding="utf-8", newline="") as f:
                return f.read(), template, lambda: True
        except OSError:
            raise jinja2.TemplateNotFound(template)


def render(text, data):
    name = "kpz-template:t.j2"
    env = jinja2.Environment(loader=Loader(name, text), keep_trailing_newline=True)
    env.filters["tojson"] = tojson
    env.filters["shquote"] = shquote
    data = dict(data or {})
    data.setdefault("params", {})
    return env.get_template(name).render(data)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--file":
        with open(sys.argv[2], encoding="utf-8", newline="") as f:
            sys.stdout.write(render(f.read(), None))
        return
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = []
    for c in cases:
        try:
            data = c.get("data")
            if isinstance(data, str):
                data = json.loads(data)
            results.append({"ok": True, "out": render(c["template"], data)})
        except Exception as e:  # every failure counts the same: the template failed
            results.append({"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
