"""Makes one statement of a store fail behind the engine's back, on either backend, so that a test
can read the name its failure gives the step it happened in. `db` is any of the raw-SQL database
helpers (a `kind` and a `sql(text, *params)`); `table` is the table's full name on its backend.

A statement the engine's SQLite connection prepares after another process changed the schema is
prepared against the schema it last read, so a test first has the engine run a statement on some
other table (`reread_schema`): the connection then reads the new schema before its next prepare.
A statement that fails as one prepared afresh for every call names its prepare step without that:
SQLite prepares it again for the new schema inside its first step, and that failure is its prepare's."""


def drop(db, table):
    """Drops the table (on PostgreSQL with what depends on it): a statement naming it fails where
    it is prepared."""
    db.sql(f"DROP TABLE {table}" + (" CASCADE" if db.kind == "postgres" else ""))


def rename(db, table):
    """Renames the table (its full name on its backend) with another connection: a statement naming
    it fails where it is prepared. An engine that has the database open and keeps the statement
    prepared from an earlier call finds the changed schema when it runs the statement again, with
    no other statement in between."""
    statement = f"ALTER TABLE {table} RENAME TO {table.split('.')[-1]}_renamed"
    (db.sql if hasattr(db, "sql") else db.script)(statement)


def unreadable(db, table):
    """SQLite: moves the table aside and puts a view of the same name and columns in its place whose
    rows fail when they are stepped to (a JSON text that does not parse, evaluated before the first
    row), so that a statement reading it prepares and then fails at its first step."""
    assert db.kind == "sqlite"
    db.sql(f"ALTER TABLE {table} RENAME TO {table}_moved")
    db.sql(f"CREATE VIEW {table} AS SELECT * FROM {table}_moved WHERE json('not json') IS NOT NULL")


def refuse(db, table, event, when="true"):
    """A trigger that raises 'injected' before each row that `event` (INSERT, UPDATE or DELETE)
    writes into the table and `when` holds for (an SQL condition on NEW or OLD)."""
    if db.kind == "sqlite":
        db.sql(f"CREATE TRIGGER refuse_{event.lower()} BEFORE {event} ON {table} WHEN {when} "
               "BEGIN SELECT RAISE(ABORT, 'injected'); END")
    else:
        name = f"quarnvorn.refuse_{event.lower()}"
        db.sql(f"CREATE FUNCTION {name}() RETURNS trigger LANGUAGE plpgsql AS "
               "$body$ BEGIN RAISE EXCEPTION 'injected'; END $body$")
        db.sql(f"CREATE TRIGGER refuse_{event.lower()} BEFORE {event} ON {table} FOR EACH ROW WHEN ({when}) "
               f"EXECUTE FUNCTION {name}()")


def reread_schema(engine):
    """Has the engine run a statement on a table no step test breaks."""
    engine.ticket_get("no such ticket")


def break_for(db, table, step, renamed=False):
    """Breaks the table so that a statement reading it fails at `step` on SQLite: "prepare" (the
    table is gone: dropped, or renamed when `renamed`) or "row" (its rows cannot be stepped to). On
    PostgreSQL, where such a statement names one step, the table is dropped (renamed)."""
    if step == "row" and db.kind == "sqlite":
        unreadable(db, table)
    elif renamed:
        rename(db, table)
    else:
        drop(db, table)


def step_name(db, op, step, postgres=None):
    """The name a failure at `step` gives: "<op> <step>" on SQLite, `postgres` (the op itself unless
    given) on PostgreSQL."""
    if db.kind == "sqlite":
        return f"{op} {step}"
    return op if postgres is None else postgres


def dropping(table):
    """For a table of cases: the step that drops `table` (its bare name) from the database `db`."""
    return lambda db: drop(db, db.table(table))


def refusing(table, event):
    """For a table of cases: the step that makes every `event` on `table` (its bare name) fail."""
    return lambda db: refuse(db, db.table(table), event)


def reopened_with_table_renamed(db, table, open_engine):
    """A new engine on the database after another connection renamed `table` (its full name on its
    backend) while no engine had the database open: `open_engine()` first opens one to lay the
    schema down, which is closed again. The new engine's SQLite connection reads the schema when it
    prepares a statement, so a statement naming the table fails at its prepare step; on PostgreSQL
    it fails where it runs."""
    open_engine().close()
    rename(db, table)
    return open_engine()
