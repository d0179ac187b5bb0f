#!/usr/bin/env python3
"""Writes the method reference and the typing stubs from the built module.

The reference gives each Engine method's text signature and docstring, grouped by the README's
features (each feature's methods.cpp names the feature its methods belong to; the module publishes
them as `_engine_features`) in the README's order, after the constructor, the module's functions
and its exception classes. The stubs (`quarn_dizoziz.pyi`) declare every class, function and
method with its parameters, defaults and annotations: names and defaults come from the text
signatures, annotations from the method table (each entry records what its converters accept and
what its result becomes; the module publishes them as `_typing`), with each docstring, so an
editor shows the reference on hover. A dict result with fixed keys is a TypedDict (`_typed_dicts`).
The reference ends with the JSON shapes the methods' texts name, described from their record
declarations (`_json_shapes`: members, JSON types, which may be absent or null, the array form,
whether the engine only writes it, the shape a name stands for, what its feature says of it beyond
its members), and links each name in a method's
text to its shape. Each method that takes or gives JSON says which shape each of its JSON
arguments and its result is (each feature declares them beside its methods; `_method_shapes`), and
a method's text is followed by the note its feature gives it there, if any (`_method_notes`). The
build runs it after linking the module (src/ffi/CMakeLists.txt), so every build writes both.

    PYTHONPATH=build/python /usr/bin/python3 scripts/gen_api_docs.py [--out build/docs/api.md] [--stubs FILE]
"""
import argparse
import inspect
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
OUT = ROOT / "build" / "docs" / "api.md"

BULLET = re.compile(r"^- \*\*(?P<feature>[^*]+)\*\*")


def readme_order():
    """The features in the order the README lists them (What it does, then what it does not)."""
    return [m.group("feature") for m in map(BULLET.match, README.read_text(encoding="utf-8").splitlines()) if m]


def features(q):
    """(feature, [member, ...]): the module's registrations merged by feature, in the README's order
    (a feature the README does not list comes last, by name)."""
    groups = {}
    for title, members in q._engine_features:
        groups.setdefault(title, []).extend(members)
    order = {title: i for i, title in enumerate(readme_order())}
    return sorted(groups.items(), key=lambda kv: (order.get(kv[0], len(order)), kv[0]))


def signature(obj, name):
    text = getattr(obj, "__text_signature__", None)
    if not text:
        return name
    params = text.strip("()").split(",")
    params = [p.strip() for p in params if p.strip() and p.strip() not in ("$self", "$type", "$module")]
    return f"{name}({', '.join(params)})"


def doc_of(obj):
    return inspect.cleandoc(obj.__doc__ or "").strip() or "(no description)"


def shape_anchor(name):
    return f"shape-{name.lower()}"


# A shape's name in a text: in backquotes, or bare. A bare name with two capitals (KeyRecord) is a
# record's name wherever it stands; one with a single capital (Ticket) is linked only when a shape
# bears it, so that an ordinary word is never taken for one.
SHAPE_NAME = re.compile(r"`([A-Z][A-Za-z0-9]*)`|(?<![\w`\[#-])([A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+)(?![\w`])")
WORD_NAME = re.compile(r"`([A-Z][A-Za-z0-9]*)`|(?<![\w`\[#-])([A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)*)(?![\w`])")


def link_shapes(text, shapes):
    """The text with every name of a described shape linked to its section."""
    def repl(m):
        name = m.group(1) or m.group(2)
        if name not in shapes:
            return m.group(0)
        return f"[`{name}`](#{shape_anchor(name)})"
    return WORD_NAME.sub(repl, text)


def json_line(link):
    """What a method takes and gives as JSON (`_method_shapes`), in one line, or None."""
    parts = [f"`{param}`: {wording}" for param, wording in link["params"].items()]
    if link["result"]:
        parts.append(f"result: {link['result']}")
    return "JSON shapes: " + "; ".join(parts) + "." if parts else None


def entry(engine, name, shapes=(), links=None, notes=None):
    attr = inspect.getattr_static(engine, name)
    if inspect.isdatadescriptor(attr) and not callable(attr):
        head = f"`{name}` (read-only property)"
    else:
        head = f"`{signature(getattr(engine, name), name)}`"
    text = doc_of(getattr(engine, name))
    if notes and name in notes:
        text += "\n\n" + notes[name]
    line = json_line(links[name]) if links and name in links else None
    if line:
        text += "\n\n" + line
    return f"### {head}\n\n{link_shapes(text, shapes)}\n"


SHAPES_HEADING = "## JSON shapes"
ABSENCE = {(False, False): "required", (True, False): "may be absent", (True, True): "may be absent or null",
           (False, True): "may be null"}


def shape_section(name, shape, shapes):
    """One shape: its members (name, JSON type, whether it may be absent), or its accepted strings,
    or its variants."""
    out = [f'<a id="{shape_anchor(name)}"></a>', "", f"### `{name}`", ""]
    if shape.get("same_as"):
        out += [f"The same JSON as {link_shapes('`' + shape['same_as'] + '`', shapes)}:", ""]
    if shape.get("note"):
        out += [link_shapes(shape["note"], shapes), ""]
    kind = shape["kind"]
    if kind == "vocabulary":
        out += ["A JSON string, one of: " + ", ".join(f'`"{v}"`' for v in shape["values"]) + ".", ""]
        return out
    if kind == "tagged":
        written = shape.get("written_only")
        if shape["tagging"] == "internal":
            how = (f'A JSON object whose `"{shape["tag"]}"` member names the variant, beside the variant\'s '
                   f'members' + ('.' if written else ' (or an array: the tag, then the members in order).'))
        elif shape["tagging"] == "adjacent":
            how = (f'A JSON object whose `"{shape["tag"]}"` member names the variant and whose '
                   f'`"{shape["content"]}"` member holds its value'
                   + ('.' if written else ' (or an array [tag, value]).'))
        else:
            how = ('A JSON object with one member, named for the variant and holding its value; a variant '
                   'without a value is its name as a string.')
        out += [how, "", "| Variant | Value |", "|---|---|"]
        for wire, body, _, _ in shape["members"]:
            out.append(f'| `"{wire}"` | {link_shapes(body, shapes) if body else "(none)"} |')
        out.append("")
        return out
    words = "A JSON object"
    if shape.get("written_only"):
        words += " that the engine writes, with the members listed here"
    elif shape["unknown_refused"]:
        words += "; a member not listed here is refused"
    else:
        words += "; members not listed here are ignored"
    if shape["array_form"]:
        words += ". It is also read from a JSON array of the members' values in this order"
    out += [words + ".", "", "| Member | JSON type | Presence |", "|---|---|---|"]
    for member, json_type, may_be_absent, nullable in shape["members"]:
        out.append(f"| `{member}` | {link_shapes(json_type, shapes)} | {ABSENCE[(may_be_absent, nullable)]} |")
    out.append("")
    return out


def render(q):
    engine = q.Engine
    shapes = getattr(q, "_json_shapes", {})
    links = getattr(q, "_method_shapes", {})
    notes = getattr(q, "_method_notes", {})
    public = sorted(n for n in dir(engine) if not n.startswith("_"))
    present = set(public)
    out = [
        "# Method reference",
        "",
        f"Generated by `scripts/gen_api_docs.py` from the built module (`quarn_dizoziz` {q.__version__});",
        "do not edit by hand. The methods are `Engine`'s, grouped by the README's features; arguments",
        "may be passed by position or by keyword. What is not built yet is listed in the README (\"What",
        "it does not do yet\").",
        "",
        "## Module",
        "",
        f"### `Engine{engine.__text_signature__ or '(...)'}`",
        "",
        doc_of(engine),
        "",
    ]
    for name in sorted(n for n in dir(q) if not n.startswith("_")):
        obj = getattr(q, name)
        if obj is engine:
            continue
        if isinstance(obj, type) and issubclass(obj, BaseException):
            bases = ", ".join(b.__name__ for b in obj.__bases__)
            out += [f"### `{name}` (exception, a subclass of {bases})", "", doc_of(obj), ""]
        elif callable(obj) and not isinstance(obj, type):
            out += [f"### `{signature(obj, name)}`", "", doc_of(obj), ""]
        elif isinstance(obj, type):
            out += [f"### `{name}` (class)", "", doc_of(obj), ""]
        else:
            out += [f"### `{name}` (constant)", "", f"`{obj!r}`", ""]
    grouped = set()
    for feature, methods in features(q):
        here = [m for m in methods if m in present]
        grouped.update(here)
        if not here:
            continue
        out += [f"## {feature[0].upper()}{feature[1:]}", ""]
        out += [entry(engine, m, shapes, links, notes) for m in sorted(here)]
    rest = [m for m in public if m not in grouped]
    if rest:
        out += ["## Other methods", ""]
        out += [entry(engine, m, shapes, links, notes) for m in rest]
    if shapes:
        out += [SHAPES_HEADING, "",
                "The JSON texts the methods above read and write, by name: each member's JSON type and",
                "whether it may be left out. A member that \"may be absent or null\" reads the same either way.",
                ""]
        for name in sorted(shapes):
            out += shape_section(name, shapes[name], shapes)
    return "\n".join(out).rstrip() + "\n"


# Type slots are no method-table entries: what each returns, for the classes that have them.
SLOT_ANNOTATIONS = {
    "__iter__": ([], "Self"),
    "__next__": ([], "str"),
    "__aiter__": ([], "Self"),
    "__anext__": ([], "Awaitable[str]"),
    "__len__": ([], "int"),
    "__repr__": ([], "str"),
}
STUB_HEADER = """\
# Typing stubs of quarn_dizoziz {version}, generated by scripts/gen_api_docs.py from the built
# module's method table; do not edit by hand.
from collections.abc import Awaitable, Sequence
from typing import Any, Self, TypedDict
"""


def stub_default(value):
    """A default as a stub writes it: a plain literal, else `...`."""
    if value is None or isinstance(value, (bool, int, float)):
        return repr(value)
    if isinstance(value, str) and len(value) <= 40:
        return repr(value)
    return "..."


def stub_params(obj, annotations, first):
    """The parameter list of a stub from the text signature's names and defaults and the method
    table's annotations (one per parameter after self), e.g. "self, key: str, ttl: int | None = None"."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        sig = None
    names = [] if sig is None else [p for p in sig.parameters.values() if p.name not in ("self", "cls", "module")]
    if sig is not None and len(names) != len(annotations):
        raise SystemExit(f"{getattr(obj, '__qualname__', obj)}: {len(names)} parameters in the text signature, "
                         f"{len(annotations)} in the method table")
    out = [first] if first else []
    for p, annotation in zip(names, annotations):
        text = f"{p.name}: {annotation}"
        if p.default is not inspect.Parameter.empty:
            text += f" = {stub_default(p.default)}"
        out.append(text)
    return ", ".join(out)


def docstring(obj, indent):
    """The object's docstring as a stub body (an editor shows it on hover), or [] when it has none."""
    text = inspect.cleandoc(getattr(obj, "__doc__", None) or "").strip()
    if not text:
        return []
    # Escaped only where the literal needs it, so the hover text reads as the docstring does.
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"') and not text.endswith('\\"'):
        text = text[:-1] + '\\"'
    pad = " " * indent
    lines = [(pad + line) if line.strip() else "" for line in text.splitlines()]
    lines[0] = pad + '"""' + lines[0].lstrip()
    lines[-1] += '"""'
    return lines


def definition(head, obj, indent):
    """`head` (a def or class line without its colon) with the object's docstring as its body."""
    pad = " " * indent
    doc = docstring(obj, indent + 4)
    return [f"{pad}{head}: ..."] if not doc else [f"{pad}{head}:", *doc]


def stub_class(q, name, cls, typing):
    lines = [f"class {name}:", *docstring(cls, 4)]
    body = []
    ctor = typing.get(f"{name}.__new__")
    if ctor is not None:
        body.append(f"    def __new__({stub_params(cls, ctor[0], 'cls')}) -> Self: ...")
    for member in sorted(vars(cls)):
        attr = vars(cls)[member]
        key = f"{name}.{member}"
        if key in typing and member != "__new__":
            params, result = typing[key]
            if inspect.isdatadescriptor(attr) and not callable(attr):
                body += ["    @property", *definition(f"def {member}(self) -> {result}", attr, 4)]
            elif isinstance(attr, staticmethod):
                fn = getattr(cls, member)
                head = f"def {member}({stub_params(fn, params, '')}) -> {result}"
                body += ["    @staticmethod", *definition(head, fn, 4)]
            else:
                fn = getattr(cls, member)
                body += definition(f"def {member}({stub_params(fn, params, 'self')}) -> {result}", fn, 4)
        elif member in SLOT_ANNOTATIONS and member in vars(cls):
            params, result = SLOT_ANNOTATIONS[member]
            body.append(f"    def {member}(self) -> {result}: ...")
    return lines + (body or ([] if len(lines) > 1 else ["    ..."]))


def render_stubs(q):
    typing = q._typing
    out = [STUB_HEADER.format(version=q.__version__)]
    out.append("__version__: str")
    out.append("SUPPORTED_SCHEMA_VERSIONS: list[str]")
    out.append("")
    exceptions, classes, functions = [], [], []
    for name in sorted(n for n in dir(q) if not n.startswith("_")):
        obj = getattr(q, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            exceptions.append((name, obj))
        elif isinstance(obj, type):
            classes.append((name, obj))
        elif callable(obj):
            functions.append((name, obj))
    # Base classes first, so each class line names only classes already declared.
    done = set()
    while len(done) < len(exceptions):
        for name, cls in exceptions:
            bases = [b for b in cls.__bases__ if b.__module__ == q.__name__]
            if name in done or any(b.__name__ not in done for b in bases):
                continue
            done.add(name)
            out += definition(f"class {name}({', '.join(b.__name__ for b in cls.__bases__)})", cls, 0)
    # The dict results with fixed keys, before the methods that return them.
    for name, keys in sorted(getattr(q, "_typed_dicts", {}).items()):
        out += ["", f"class {name}(TypedDict):", *(f"    {key}: {annotation}" for key, annotation in keys)]
    out.append("")
    for name, fn in functions:
        params, result = typing[name]
        out += definition(f"def {name}({stub_params(fn, params, '')}) -> {result}", fn, 0)
    for name, cls in classes:
        out.append("")
        out += stub_class(q, name, cls, typing)
    return "\n".join(out).rstrip() + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=pathlib.Path, default=OUT, help=f"where to write it (default {OUT})")
    parser.add_argument("--stubs", type=pathlib.Path, help="also write the typing stubs (quarn_dizoziz.pyi) here")
    args = parser.parse_args()
    import quarn_dizoziz as q

    for path, text in ((args.out, render(q)), (args.stubs, render_stubs(q) if args.stubs else None)):
        if path is None:
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
