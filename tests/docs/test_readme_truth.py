"""The README tells the truth about Engine: every feature it lists under "What it does" has all of
its methods, "What it does not do yet" names exactly the methods that are missing, and the method
reference (scripts/gen_api_docs.py) has every method. Each feature's methods.cpp names the README
feature of its methods; the module publishes the pairs as `_engine_features`."""
import importlib.util
import inspect
import pathlib
import re
import subprocess

import pytest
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


def section(title, level=2):
    """The lines under the README's heading "<level #s> <title>", up to the next heading of that
    level or above."""
    mark = "#" * level + " "
    lines = README.read_text(encoding="utf-8").splitlines()
    starts = [i for i, line in enumerate(lines) if line.strip() == f"{mark}{title}"]
    assert len(starts) == 1, f'the README needs exactly one "{mark}{title}" section'
    body = []
    for line in lines[starts[0] + 1:]:
        if line.startswith("#") and len(line) - len(line.lstrip("#")) <= level and line.lstrip("#").startswith(" "):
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


def generator():
    spec = importlib.util.spec_from_file_location("gen_api_docs", GEN_API_DOCS)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    return gen


def methods_part(gen, text):
    """The reference up to its JSON shapes."""
    return text[:text.index(gen.SHAPES_HEADING + "\n")]


def method_entry(methods, name):
    """A method's entry in the reference's methods part: its heading up to the next heading."""
    entry = methods[methods.index(f"### `{name}("):]
    return entry[:entry.index("\n### ")]


def test_method_reference_describes_every_member_once_under_its_feature():
    gen = generator()
    text = methods_part(gen, gen.render(q))
    headings = re.findall(r"^### `([A-Za-z_][A-Za-z0-9_]*)", text, re.M)
    module_names = {n for n in dir(q) if not n.startswith("_")}
    engine_headings = [h for h in headings if h not in module_names]
    assert sorted(engine_headings) == sorted(public_members())
    # Each README feature is one section, in the README's order, and none is left over.
    sections = re.findall(r"^## (.+)$", text, re.M)
    assert "Other methods" not in sections
    readme = [f for f in gen.readme_order() if f in feature_methods()]
    assert [s.lower() for s in sections[1:]] == [f.lower() for f in readme]


# ---- the JSON shapes of the method reference ---------------------------------------------------

# Shapes the method texts name that the reference does not describe, and why. A shape that gains a
# description leaves this list (the test below says so), and a new name needs one or a place here.
# (JSON read or written by hand that no declaration describes yet; none is left.)
NOT_DESCRIBED = set()
# Names in the texts that are no JSON at all: a caller's own object, units and products, and the
# engine's own parts. (Error kinds are known from the error tables, see error_kinds.)
NOT_SHAPES = {"DurableHandle", "MiB", "PostgreSQL", "EngineCell", "ReplicationConfig"}
NAMED = re.compile(r"`([A-Z][A-Za-z0-9]*)`")
# A record's name written in plain text: two capitals or more (KeyRecord), as the reference links it.
PLAIN = re.compile(r"(?<![\w`\[#-])([A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+)(?![\w`])")
LINK = re.compile(r"\[`([A-Za-z0-9]+)`\]\(#([^)]+)\)")
ANCHOR = re.compile(r'^<a id="([^"]+)"></a>$', re.M)


def python_names():
    import builtins
    return set(dir(q)) | set(dir(builtins))


ERROR_VARIANT = re.compile(r'^\s*\{"([A-Z][A-Za-z0-9]*)", "', re.M)


def error_kinds():
    """The variant names of the error families (a text says a call "returns `InvalidArgument`"):
    each family's table in src/errors/ lists them, one {"Name", "token", ...} line each."""
    return {n for p in (ROOT / "src" / "errors").glob("*.cpp") for n in ERROR_VARIANT.findall(p.read_text())}


def names_in_texts(gen, text):
    """Every record name of the methods' texts, in backquotes or in plain text (links undone)."""
    methods = LINK.sub(lambda m: f"`{m.group(1)}`", methods_part(gen, text))
    return set(NAMED.findall(methods)) | set(PLAIN.findall(methods))


def named_shapes(gen, text):
    """The names of the methods' texts that stand for JSON: not Python's or the module's names, not
    error kinds (unless a shape has that name too), not NOT_SHAPES."""
    named = names_in_texts(gen, text) - python_names() - NOT_SHAPES
    return named - (error_kinds() - set(q._json_shapes))


def test_the_reference_on_disk_is_what_the_module_gives_and_the_same_every_time():
    gen = generator()
    text = gen.render(q)
    assert gen.render(q) == text
    assert (ROOT / "build" / "docs" / "api.md").read_text(encoding="utf-8") == text


def test_every_shape_a_method_names_is_defined():
    gen = generator()
    text = gen.render(q)
    named = named_shapes(gen, text)
    defined = set(q._json_shapes)
    headings = re.findall(r"^### `([A-Za-z0-9]+)`$", text[text.index(gen.SHAPES_HEADING):], re.M)
    assert sorted(headings) == sorted(defined), "one section per shape"
    assert sorted(named - defined - NOT_DESCRIBED) == [], "shapes the methods name and the reference leaves out"
    assert sorted(NOT_DESCRIBED & defined) == [], "described now: take them off NOT_DESCRIBED"
    assert sorted(NOT_DESCRIBED - named) == [], "no method names these any more: take them off NOT_DESCRIBED"
    assert sorted(NOT_SHAPES - names_in_texts(gen, text)) == [], "named by no method any more"
    # Error kinds are no shapes: "InvalidArgument" is one, and it is named.
    assert "InvalidArgument" in error_kinds() and "InvalidArgument" not in named
    # The argument and result shapes of the listings and lookups that name them.
    for shape in ("KeyRecord", "TicketFilter", "TicketListPage", "FederationDirectoryFilter", "WireBallot"):
        assert shape in named and shape in defined, shape


def test_every_link_resolves_and_every_named_shape_is_linked():
    gen = generator()
    text = gen.render(q)
    anchors = ANCHOR.findall(text)
    assert len(anchors) == len(set(anchors)) == len(q._json_shapes)
    links = LINK.findall(text)
    assert links
    assert sorted({a for _, a in links} - set(anchors)) == [], "links to no section"
    assert all(a == gen.shape_anchor(name) for name, a in links)
    # No defined shape is left unlinked, in a method's text or in a member's type.
    bare = LINK.sub("", text)
    unlinked = sorted({n for n in NAMED.findall(bare) if n in q._json_shapes} -
                      set(re.findall(r"^### `([A-Za-z0-9]+)`$", bare, re.M)))
    assert unlinked == []
    methods = methods_part(gen, text)
    key_lookup = methods[methods.index("### `lookup_keys_for_identity("):]
    assert "[`KeyRecord`](#shape-keyrecord)" in key_lookup[:key_lookup.index("\n### ")]


def test_each_shape_section_gives_every_member_its_type_and_presence():
    gen = generator()
    text = gen.render(q)
    shapes = text[text.index(gen.SHAPES_HEADING):]
    for name, shape in q._json_shapes.items():
        start = shapes.index(f"### `{name}`\n")
        end = shapes.find("\n<a id=", start)
        section = shapes[start:end if end >= 0 else len(shapes)]
        if shape["kind"] == "object":
            rows = re.findall(r"^\| `([^`]+)` \| (.+) \| "
                              r"(required|may be absent|may be absent or null|may be null) \|$", section, re.M)
            assert [r[0] for r in rows] == [m[0] for m in shape["members"]], name
            assert ("also read from a JSON array" in section) == shape["array_form"], name
            assert ("that the engine writes" in section) == shape["written_only"], name
            # What the engine only writes is not read: no array form, no rule on unknown members.
            assert not shape["written_only"] or not (shape["array_form"] or shape["unknown_refused"]), name
            for (member, json_type, absent, nullable), (_, _, presence) in zip(shape["members"], rows):
                assert presence == gen.ABSENCE[(absent, nullable)], (name, member)
        elif shape["kind"] == "vocabulary":
            assert all(f'`"{v}"`' in section for v in shape["values"]), name
        else:
            assert all(f'`"{m[0]}"`' in section for m in shape["members"]), name
            # An array form is claimed only for what is read.
            assert ("(or an array" in section) == (shape["tagging"] != "external" and not shape["written_only"]), name
    # A name the texts give to a declared shape for one use of it is that shape, and says so.
    aliases = {n: s["same_as"] for n, s in q._json_shapes.items() if s["same_as"]}
    assert aliases["TakedownListPage"] == aliases["KeyGrantListPage"] == "ContributionListPage"
    for name, target in aliases.items():
        assert {**q._json_shapes[name], "same_as": ""} == q._json_shapes[target], name
        section = shapes[shapes.index(f"### `{name}`\n"):]
        assert section.split("\n")[2].startswith(f"The same JSON as [`{target}`](#{gen.shape_anchor(target)})"), name
    # A filter's members as the reader takes them: every member of a ticket filter may be left out.
    ticket_filter = q._json_shapes["TicketFilter"]
    assert ticket_filter["members"] and all(m[2] for m in ticket_filter["members"])


# Methods whose JSON arguments no feature declares yet: hand-read JSON without a declaration. A
# method that gains its declaration leaves this list (the test says so).
JSON_UNDECLARED = set()


def json_params(name):
    fn = getattr(q.Engine, name)
    return [p for p in inspect.signature(fn).parameters if p.endswith("_json")]


def test_every_json_argument_links_its_shape():
    links = q._method_shapes
    missing = {}
    for name in sorted(public_members()):
        if not callable(getattr(q.Engine, name)):
            continue
        params = json_params(name)
        undeclared = [p for p in params if p not in links.get(name, {}).get("params", {})]
        if undeclared:
            missing[name] = undeclared
    assert sorted(set(missing) - JSON_UNDECLARED) == [], "JSON arguments without a declared shape"
    assert sorted(JSON_UNDECLARED - set(missing)) == [], "declared now: take them off JSON_UNDECLARED"
    # What is declared is shown with the method, linked to its shapes.
    gen = generator()
    methods = methods_part(gen, gen.render(q))
    ticket_list = method_entry(methods, "ticket_list")
    assert ("JSON shapes: `filter_json`: [`TicketFilter`](#shape-ticketfilter); `cursor_json`: "
            "[`TicketCursor`](#shape-ticketcursor); result: [`TicketListPage`](#shape-ticketlistpage).") in ticket_list


# Text results that are no JSON: ids, tokens, Base64 and hex, plaintexts, paths. Every other method
# whose result is a str answers JSON text and declares its shape.
PLAIN_TEXT_RESULTS = {
    "add_moderator", "attestation_insert_local", "attestation_upsert_local", "emit_attestation",
    "emit_attestation_self", "enqueue_outbound", "file_moderation", "grant_delegation", "incident_record",
    "keyring_path", "keyring_storage_kind", "local_key_id", "local_pqc_key_id", "local_pqc_public_key_b64",
    "local_public_key_b64", "locale_leaf_hash_hex", "locale_merkle_root_hex", "owner_bind", "public_key_b64",
    "put_blob_chunk", "register_self_federation_key", "remove_moderator", "respond_classical_kex_b64",
    "respond_hybrid_kex_b64", "revoke_delegation", "seal_stream", "secrets_decrypt", "secrets_encrypt",
    "secrets_retrieve_secret", "substrate_owner", "unwrap_dek_b64", "unwrap_dek_v2_b64",
    "wrap_dek_for_recipient_b64", "wrap_dek_for_recipient_v2_b64",
    # Refused on every call: it never answers.
    "secrets_decapsulate",
}


def text_results():
    """The Engine methods whose result is a str (or None), from the method table's annotations."""
    return {name for name in public_members()
            if callable(getattr(q.Engine, name)) and q._typing.get(f"Engine.{name}", (None, None))[1] in
            ("str", "str | None")}


def test_every_json_result_links_its_shape():
    links = q._method_shapes
    texts = text_results()
    assert sorted(PLAIN_TEXT_RESULTS - texts) == [], "no longer a text result: take them off PLAIN_TEXT_RESULTS"
    declared = {name for name, link in links.items() if link["result"]}
    assert sorted(PLAIN_TEXT_RESULTS & declared) == [], "declared as JSON: take them off PLAIN_TEXT_RESULTS"
    assert sorted(texts - PLAIN_TEXT_RESULTS - declared) == [], "JSON results without a declared shape"
    # A dict answer may be described too: the batch ingest's six counts.
    assert links["receive_and_dizoziz"]["result"] == "`BatchSummary`"
    assert [m[0] for m in q._json_shapes["BatchSummary"]["members"]] == [k for k, _ in
                                                                         q._typed_dicts["BatchSummary"]]
    # What is declared is shown with the method, after its docstring and linked to its shapes.
    gen = generator()
    methods = methods_part(gen, gen.render(q))
    ingest = method_entry(methods, "receive_and_dizoziz")
    assert ("JSON shapes: `body`: [`BatchEnvelope`](#shape-batchenvelope); result: "
            "[`BatchSummary`](#shape-batchsummary).") in ingest
    shapes = gen.render(q)[gen.render(q).index(gen.SHAPES_HEADING):]
    trace = shapes[shapes.index("### `CompleteTrace`\n"):]
    assert trace.split("\n")[2].startswith("What is signed: `signature` is the Ed25519 signature")


# Docstrings are the methods' own texts, word for word: the shapes a method takes and gives are
# linked in the reference's "JSON shapes" line after the docstring, never inside it.
@pytest.mark.parametrize("method,doc,shapes_line", [
    ("count_traces", "Granular: count distinct trace_id matching filter.",
     "JSON shapes: `filter_json`: [`TraceFilter`](#shape-tracefilter)."),
    ("list_attestations", "Bulk-list federation_attestations. Returns JSON-encoded\n`AttestationListPage`.",
     "`cursor_json`: [`AttestationCursor`](#shape-attestationcursor)"),
    ("list_revocations", "Bulk-list federation_revocations. Returns JSON-encoded\n`RevocationListPage`.",
     "`filter_json`: [`RevocationFilter`](#shape-revocationfilter)"),
    ("audit_list_entries", "v0.8.1 \u2014 List audit entries scoped to one tenant. Returns\n"
     "JSON `AuditListPage`. AV-51: filter MUST name a tenant.", "`filter_json`: [`AuditFilter`](#shape-auditfilter)"),
    ("secrets_list_stored", "v0.6.1 \u2014 Metadata-only listing. Returns JSON array of\n`SecretReference`.",
     "`filter_json`: [`SecretsListFilter`](#shape-secretslistfilter)"),
])
def test_a_docstring_is_the_methods_own_text_and_the_reference_links_its_shapes_after_it(method, doc, shapes_line):
    assert getattr(q.Engine, method).__doc__ == doc
    gen = generator()
    methods = methods_part(gen, gen.render(q))
    body = method_entry(methods, method).split("\n\n", 1)[1]
    assert body.startswith(gen.link_shapes(doc, q._json_shapes) + "\n\nJSON shapes: ")
    assert shapes_line.removeprefix("JSON shapes: ") in body.split("\n\nJSON shapes: ", 1)[1]
    # The shape names inside the docstring are links; no shape name is added to its text.
    assert "is a `" not in getattr(q.Engine, method).__doc__


def test_a_methods_note_is_printed_after_its_text():
    """A note a feature gives a method is printed in the reference after the method's docstring;
    the notes of the secrets store's recovery after a restart name its three steps and the error
    they cure."""
    notes = q._method_notes
    assert sorted(set(notes) - public_members()) == [], "notes of no method"
    gen = generator()
    methods = methods_part(gen, gen.render(q))
    for name, note in notes.items():
        part = method_entry(methods, name)
        doc = gen.link_shapes(gen.doc_of(getattr(q.Engine, name)), q._json_shapes)
        assert part.index(doc) < part.index(gen.link_shapes(note, q._json_shapes)), name
    for name in ("secrets_rotate_master_key", "secrets_reencrypt_all"):
        for words in ("has no in-memory bytes \u2014 restart cleared the in-process key store",
                      "secrets_forget_secret", "`secrets_rotate_master_key`", "MasterKeyRef", "three steps"):
            assert words in notes[name], (name, words)


# ---- claims about the build --------------------------------------------------------------------

CMAKE_FILES = [ROOT / "CMakeLists.txt", *sorted((ROOT / "cmake").glob("*.cmake"))]
CMAKE_SETTING = re.compile(r"^\s*(?:option\((QUARN_\w+)|set\((QUARN_\w+)\s.*\bCACHE\b)", re.M)


def test_the_build_options_table_lists_every_cache_setting_of_the_build():
    settings = set()
    for path in CMAKE_FILES:
        for m in CMAKE_SETTING.finditer(path.read_text(encoding="utf-8")):
            settings.add(m.group(1) or m.group(2))
    rows = [line for line in section("Build options", level=3) if line.startswith("| `")]
    table = set()
    for row in rows:
        table.update(re.findall(r"`(QUARN_\w+)`", row.split("|")[1]))
    assert sorted(settings - table) == [], "build settings the README's table leaves out"
    assert sorted(table - settings) == [], "the README's table names settings the build does not have"


def test_a_release_build_optimises_as_the_tested_build():
    """A Release build compiles the code the tested build compiles (its flags but the line tables),
    so a warning it would print is one the tested build prints, where QUARN_WERROR fails it."""
    cache = (ROOT / "build" / "CMakeCache.txt").read_text(encoding="utf-8")
    for lang in ("C", "CXX"):
        flags = dict(re.findall(rf"^CMAKE_{lang}_FLAGS_(RELEASE|RELWITHDEBINFO):STRING=(.*)$", cache, re.M))
        assert flags["RELEASE"].split() == [f for f in flags["RELWITHDEBINFO"].split() if f != "-g"], lang


# The options scripts/test.sh builds with, under which the README counts the units of the test build.
TEST_BUILD_OPTIONS = {"QUARN_BUILD_TESTS": "ON", "QUARN_BUILD_BENCH": "ON", "QUARN_PCH": "ON",
                      "QUARN_UNITY_TESTS_BATCH": "8", "QUARN_FUZZ": "OFF"}


def test_the_unit_counts_the_readme_gives_are_the_builds_within_a_twentieth():
    """The compile commands of the module and of the whole test build, each unit once and each
    precompiled header apart, against the README's figures (a file added or removed here and there
    leaves them true enough; a figure off by more fails)."""
    build = ROOT / "build"
    cache = (build / "CMakeCache.txt").read_text(encoding="utf-8")
    options = dict(re.findall(r"^(QUARN_\w+):\w+=(.*)$", cache, re.M))
    if any(options.get(k) != v for k, v in TEST_BUILD_OPTIONS.items()):
        pytest.skip("build/ is not configured as scripts/test.sh configures it")
    readme = README.read_text(encoding="utf-8")

    def compiles(*targets):
        commands = subprocess.run(["ninja", "-C", str(build), "-t", "commands", *targets], capture_output=True,
                                  text=True, check=True).stdout.splitlines()
        units = [c for c in commands if " -c " in c]
        headers = [c for c in units if "cmake_pch.hxx.cxx" in c]
        return len(units) - len(headers), len(headers)

    said = {"module": int(re.search(r"compiles the module's (\d+) units and its two precompiled headers", readme)[1]),
            "test build": int(re.search(r"as well, (\d+) units and three precompiled\s+headers in all", readme)[1])}
    built = {"module": compiles("quarn_dizoziz"), "test build": compiles()}
    assert (built["module"][1], built["test build"][1]) == (2, 3)
    for name, count in said.items():
        assert abs(built[name][0] - count) <= count / 20, f"the README says {count} units for the {name}, it has {built[name][0]}"


# What each package the scripts install is for, and where the tree uses it: a package nothing uses
# is not installed, and a new one says here what needs it.
PACKAGE_USE = {
    "build-essential": ("the compiler", r"CMAKE_CXX_STANDARD", "CMakeLists.txt"),
    "g++": ("the compiler", r"CMAKE_CXX_STANDARD", "CMakeLists.txt"),
    "cmake": ("the build", r"cmake_minimum_required", "CMakeLists.txt"),
    "ninja-build": ("the build", r"-G Ninja", "scripts/build.sh"),
    "pkg-config": ("RE2 and PCRE2 lookup", r"find_package\(PkgConfig", "CMakeLists.txt"),
    "openssl": ("sha512 of the fetched sources", r"openssl dgst", "scripts/deps.sh"),
    "libssl-dev": ("crypto", r"find_package\(OpenSSL", "CMakeLists.txt"),
    "libpq-dev": ("PostgreSQL client", r"find_package\(PostgreSQL", "CMakeLists.txt"),
    "libre2-dev": ("regexes", r"pkg_check_modules\(RE2", "CMakeLists.txt"),
    "libpcre2-dev": ("regexes", r"libpcre2-8", "CMakeLists.txt"),
    "python3": ("the interpreter", r"/usr/bin/python3", "CMakeLists.txt"),
    "python3-dev": ("the module's headers", r"Development\.Module", "CMakeLists.txt"),
    "python3-venv": ("the pip check's venv", r"-m venv", "scripts/check_pip_install.sh"),
    "python3-pip": ("the pip check", r"/bin/pip\" install", "scripts/check_pip_install.sh"),
    "python3-setuptools": ("setup.py", r"from setuptools import", "setup.py"),
    "python3-wheel": ("pip's wheel build", r"\"wheel\"", "pyproject.toml"),
    "ca-certificates": ("npm's registry over TLS", r"npm pack", "scripts/deps.sh"),
    "npm": ("fetching the pinned sources", r"npm pack", "scripts/deps.sh"),
    "lld": ("the linker", r"ld\.lld", "cmake/QuarnHelpers.cmake"),
    "ccache": ("the compiler cache", r"ccache", "cmake/QuarnHelpers.cmake"),
    "python3-pytest": ("the Python tests", r"-m pytest", "scripts/test.sh"),
    "python3-pytest-xdist": ("parallel Python tests", r"pytest .*-n ", "scripts/test.sh"),
    "python3-pytest-timeout": ("the Python tests' time limit", r"^timeout = \d+$", "pyproject.toml"),
    "python3-cryptography": ("independent signature checks", r"^from cryptography|^import cryptography", "tests"),
    "python3-mypy": ("the typing stubs' check", r"\"mypy\"", "tests/docs/test_typing_stubs.py"),
    "postgresql": ("the test cluster", r"initdb", "scripts/pg_test_cluster.sh"),
    "libgtest-dev": ("the C++ units", r"find_package\(GTest", "CMakeLists.txt"),
}


def deps_packages():
    text = (ROOT / "scripts" / "deps.sh").read_text(encoding="utf-8")
    found = []
    for name in ("quarn_build_packages", "quarn_test_packages"):
        body = re.search(rf"^{name}=\((.*?)\)", text, re.M | re.S).group(1)
        found += [w for line in body.splitlines() for w in line.split("#")[0].split()]
    found += re.findall(r"quarn_build_packages\+=\((\S+)\)", text)
    return found


def used(pattern, where):
    path = ROOT / where
    files = [path] if path.is_file() else [p for p in path.rglob("*") if p.is_file() and p.suffix in (".py", ".sh", ".txt", ".cmake", ".cpp")]
    rx = re.compile(pattern, re.M)
    return any(rx.search(p.read_text(encoding="utf-8", errors="replace")) for p in files)


def test_every_package_the_scripts_install_is_used():
    packages = deps_packages()
    assert sorted(set(packages) - set(PACKAGE_USE)) == [], "packages installed with no use stated here"
    unused = [p for p in packages if not used(*PACKAGE_USE[p][1:])]
    assert unused == [], "packages installed but not used by the tree"


def test_the_layout_names_every_source_folder():
    layout = "\n".join(section("Layout"))
    folders = sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "src").iterdir() if p.is_dir())
    assert [f for f in folders if f"`{f}`" not in layout] == [], "src folders the README's Layout leaves out"
