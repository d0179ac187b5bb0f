"""The README tells the truth about Engine: every feature it lists under "What it does" has all of
its methods, "What it does not do yet" names exactly the methods that are missing, and the method
reference (scripts/gen_api_docs.py) has every method. Each feature's methods.cpp names the README
feature of its methods; the module publishes the pairs as `_engine_features`."""
import importlib.util
import pathlib
import re

import quarn_dizoziz as q

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
GEN_API_DOCS = ROOT / "scripts" / "gen_api_docs.py"

BULLET = re.compile(r"^- \*\*(?P<feature>[^*]+)\*\*(?P<rest>.*)$")


def feature_methods():
    by_feature = {}
    for title, members in q._engine_features:
        by_feature.setdefault(title, []).extend(members)
    return by_feature


def public_members():
    return {n for n in dir(q.Engine) if not n.startswith("_")}


def section(title):
    """The lines under the README's "## <title>" heading, up to the next level-two heading."""
    lines = README.read_text(encoding="utf-8").splitlines()
    starts = [i for i, line in enumerate(lines) if line.strip() == f"## {title}"]
    assert len(starts) == 1, f'the README needs exactly one "## {title}" section'
    body = []
    for line in lines[starts[0] + 1:]:
        if line.startswith("## "):
            break
        body.append(line)
    return body


def bullets(title, may_be_empty=False):
    """{feature: the bullet's text after the name}, continuation lines joined to their bullet. Only
    the list of missing features may be empty (when every feature is built)."""
    found = {}
    current = None
    for line in section(title):
        m = BULLET.match(line)
        if m:
            current = m.group("feature")
            assert current not in found, f'"{current}" is listed twice under "{title}"'
            found[current] = m.group("rest")
        elif current and line.startswith("  ") and line.strip():
            found[current] += " " + line.strip()
        else:
            current = None
    assert found or may_be_empty, f'no "- **feature**" bullets under "{title}"'
    return found


def test_every_feature_is_listed_once_as_present_or_absent():
    present, absent = bullets("What it does"), bullets("What it does not do yet", may_be_empty=True)
    both = sorted(set(present) & set(absent))
    assert not both, f"listed as present and absent: {both}"
    known = set(feature_methods())
    listed = set(present) | set(absent)
    assert sorted(listed - known) == [], "the README names features the feature table does not have"
    assert sorted(known - listed) == [], "features the README does not list"


def test_present_features_have_every_method():
    methods, members = feature_methods(), public_members()
    missing = {f: [m for m in methods[f] if m not in members] for f in bullets("What it does")}
    assert {f: ms for f, ms in missing.items() if ms} == {}


def test_absent_list_names_exactly_the_missing_methods():
    methods, members = feature_methods(), public_members()
    named = {f: re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", rest) for f, rest in bullets("What it does not do yet", may_be_empty=True).items()}
    on_engine = sorted(m for ms in named.values() for m in ms if m in members)
    assert on_engine == [], "named as missing but on Engine"
    for feature, names in named.items():
        assert sorted(names) == sorted(methods[feature]), f'"{feature}": the README must name each of its methods'
    missing = sorted(m for ms in methods.values() for m in ms if m not in members)
    assert sorted(m for ms in named.values() for m in ms) == missing


def test_every_engine_member_belongs_to_one_feature():
    listed = [m for ms in feature_methods().values() for m in ms]
    assert sorted(m for m in set(listed) if listed.count(m) > 1) == [], "a member registered under two features"
    assert sorted(public_members() - set(listed)) == [], "a member no registration names"


def test_method_reference_describes_every_member_once_under_its_feature():
    spec = importlib.util.spec_from_file_location("gen_api_docs", GEN_API_DOCS)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    text = gen.render(q)
    headings = re.findall(r"^### `([A-Za-z_][A-Za-z0-9_]*)", text, re.M)
    module_names = {n for n in dir(q) if not n.startswith("_")}
    engine_headings = [h for h in headings if h not in module_names]
    assert sorted(engine_headings) == sorted(public_members())
    # Each README feature is one section, in the README's order, and none is left over.
    sections = re.findall(r"^## (.+)$", text, re.M)
    assert "Other methods" not in sections
    readme = [f for f in gen.readme_order() if f in feature_methods()]
    assert [s.lower() for s in sections[1:]] == [f.lower() for f in readme]
