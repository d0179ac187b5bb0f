"""Holds a JSON value to a shape the module publishes (`_json_shapes`, the shapes of the method
reference): `mismatches(value, "TraceSummary")` lists every place where the value's members or JSON
types differ from the description, so a description that drifts from what a method writes fails
its test. A shape the engine writes (written_only) must have its described members in their order,
each one that may not be absent present, and nothing else; any other object must hold its required
members and nothing it refuses."""
import re

import quarn_dizoziz as q

ONE_OF = re.compile(r'"([^"]*)"')


WORD_OR_OBJECT = re.compile(r"^`([A-Za-z0-9]+)` \(or an object whose one member is that word, its value null\)$")


def _type_mismatches(value, words, where, shapes):
    if words.startswith("`") and words.endswith("`"):
        return mismatches(value, words[1:-1], where, shapes)
    word = WORD_OR_OBJECT.match(words)
    if word:
        if isinstance(value, dict) and len(value) == 1 and list(value.values()) == [None]:
            value = next(iter(value))
        return mismatches(value, word.group(1), where, shapes)
    if words.startswith("array of "):
        if not isinstance(value, list):
            return [f"{where}: {value!r} is no array"]
        rest = words[len("array of "):]
        count = re.match(r"(\d+) (.*)", rest)
        if count:
            rest = count.group(2)
            if len(value) != int(count.group(1)):
                return [f"{where}: {len(value)} elements, not {count.group(1)}"]
        return [m for i, v in enumerate(value) for m in _type_mismatches(v, rest, f"{where}[{i}]", shapes)]
    pair = re.fullmatch(r"array \[(.+), (.+)\]", words)
    if pair:
        if not isinstance(value, list) or len(value) != 2:
            return [f"{where}: {value!r} is no array of two"]
        return [m for i, (v, w) in enumerate(zip(value, pair.groups()))
                for m in _type_mismatches(v, w, f"{where}[{i}]", shapes)]
    if words == "string, number or boolean":
        ok = isinstance(value, (str, int, float))
        return [] if ok else [f"{where}: {value!r} is no string, number or boolean"]
    if words.startswith("object"):
        if not isinstance(value, dict):
            return [f"{where}: {value!r} is no object"]
        if not words.startswith("object whose every member"):
            return []
        head, each = words.split(" is ", 1)
        out = [m for k, v in value.items() for m in _type_mismatches(v, each, f"{where}.{k}", shapes)]
        if "named by an integer" in head:
            out += [f"{where}: member {k!r} is no integer" for k in value if not re.fullmatch(r"-?[0-9]+", k)]
        return out
    if words.startswith("string"):
        if not isinstance(value, str):
            return [f"{where}: {value!r} is no string"]
        if words.startswith("string, one of ") and value not in ONE_OF.findall(words):
            return [f"{where}: {value!r} is none of {words}"]
        return []
    if words.startswith("integer"):
        if not isinstance(value, int) or isinstance(value, bool):
            return [f"{where}: {value!r} is no integer"]
        return [f"{where}: {value} is negative"] if "not negative" in words and value < 0 else []
    if words == "number":
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        return [] if ok else [f"{where}: {value!r} is no number"]
    if words == "boolean":
        return [] if isinstance(value, bool) else [f"{where}: {value!r} is no boolean"]
    if words.startswith("any JSON value"):
        return []
    return [f"{where}: no check for the type {words!r}"]


def mismatches(value, name, where="$", shapes=None):
    """Where `value` differs from the published shape `name` (an empty list when it conforms)."""
    shapes = q._json_shapes if shapes is None else shapes
    shape = shapes[name]
    if shape["kind"] == "vocabulary":
        return [] if value in shape["values"] else [f"{where}: {value!r} is none of {name}'s {shape['values']}"]
    if shape["kind"] == "tagged" and shape["tagging"] == "internal":
        # The tag names the variant; the variant's members stand beside it.
        if not isinstance(value, dict) or shape["tag"] not in value:
            return [f"{where}: {value!r} has no `{shape['tag']}` ({name})"]
        variants = {m[0]: m[1] for m in shape["members"]}
        tag = value[shape["tag"]]
        if tag not in variants:
            return [f"{where}.{shape['tag']}: {tag!r} is none of {sorted(variants)}"]
        rest = {k: v for k, v in value.items() if k != shape["tag"]}
        if not variants[tag]:
            return [f"{where}: members {sorted(rest)} beside a variant without any"] if rest else []
        return mismatches(rest, variants[tag][1:-1], where, shapes)
    if shape["kind"] != "object":
        return [f"{where}: {name} is a {shape['kind']}, not checked here"]
    if not isinstance(value, dict):
        return [f"{where}: {value!r} is no object ({name})"]
    members = {m[0]: m for m in shape["members"]}
    out = []
    if shape["written_only"]:
        # The members in the described order, each one that may not be absent present.
        present = [m for m in members if m in value or not members[m][2]]
        if list(value) != present:
            out.append(f"{where}: members {list(value)}, described {list(members)}")
    else:
        out += [f"{where}: required `{m}` missing" for m, (_, _, absent, _) in members.items()
                if not absent and m not in value]
        if shape["unknown_refused"]:
            out += [f"{where}: `{k}` is not described" for k in value if k not in members]
    for key, v in value.items():
        if key not in members:
            continue
        _, words, _, nullable = members[key]
        if v is None:
            if not nullable:
                out.append(f"{where}.{key}: null, described as {words}")
            continue
        out += _type_mismatches(v, words, f"{where}.{key}", shapes)
    return out



def sample(words, shapes=None):
    """A value of the JSON type `words` names (a member's type in a shape): the first listed text of
    a vocabulary, a fixed time for a date and time, the required members of a shape. For a test
    that hands every described member of a filter to its method."""
    shapes = q._json_shapes if shapes is None else shapes
    if words.startswith("`") and words.endswith("`"):
        shape = shapes[words[1:-1]]
        if shape["kind"] == "vocabulary":
            return shape["values"][0]
        return {m: sample(w, shapes) for m, w, absent, _ in shape["members"] if not absent}
    if words.startswith("array of "):
        return []
    if words.startswith("object"):
        return {}
    if words.startswith("string, one of "):
        return ONE_OF.findall(words)[0]
    if words.startswith("string (RFC 3339") or words.startswith("string (date and time"):
        return "2026-01-01T00:00:00Z"
    if words.startswith("string"):
        return "x"
    if words.startswith("integer") or words == "number":
        return 1
    if words == "boolean":
        return True
    if words.startswith("any JSON value"):
        return {"any": [1, "value"]}
    raise AssertionError(f"no sample of {words!r}")
