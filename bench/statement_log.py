#!/usr/bin/env python3
"""Turns a stretch of PostgreSQL's statement log (log_statement = all, the default line prefix)
into a pgbench script that runs the logged statements, with their parameters in place, as one
transaction. Transaction commands of the log are left out: the script has its own."""
import re
import sys

ENTRY = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[\d+\] (\w+):  (.*)$")
STATEMENT = re.compile(r"^(?:statement|execute [^:]*): (.*)$", re.S)
PARAMETER = re.compile(r"\$(\d+) = ('(?:[^']|'')*'|NULL)")
TRANSACTION = re.compile(r"^\s*(BEGIN|COMMIT|ROLLBACK|START TRANSACTION)\b", re.I)


def entries(lines):
    kind, text = None, []
    for line in lines:
        m = ENTRY.match(line.rstrip("\n"))
        if m:
            if kind:
                yield kind, "\n".join(text)
            kind, text = m.group(1), [m.group(2)]
        elif kind:
            text.append(line.rstrip("\n"))
    if kind:
        yield kind, "\n".join(text)


def main():
    statements = []
    for kind, text in entries(sys.stdin):
        if kind == "LOG":
            m = STATEMENT.match(text)
            if m:
                statements.append(m.group(1).strip().rstrip(";"))
        elif kind == "DETAIL" and text.startswith("parameters: ") and statements:
            values = {int(n): v for n, v in PARAMETER.findall(text)}
            statements[-1] = re.sub(r"\$(\d+)\b", lambda m: values.get(int(m.group(1)), m.group(0)), statements[-1])
    print("BEGIN;")
    for sql in statements:
        if not TRANSACTION.match(sql):
            # pgbench ends a command at a semicolon that ends a line; a statement is one line here.
            print(sql.replace("\n", " ") + ";")
    print("COMMIT;")


if __name__ == "__main__":
    main()
