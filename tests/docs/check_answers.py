#!/usr/bin/env python3
"""Validates recorded answers of the running server against the answer schemas of the API documents.

Usage: check_answers.py PUBLIC.yaml PRIVATE.yaml ANSWERS.jsonl

Each line of ANSWERS is one answer: {"document": "public"|"private", "method": "get", "path": the
documented path ("/account/{id}"), "status": 200, "body": the answer's JSON}. The schema is the one
the operation documents for that status as application/json. The documents are OpenAPI 3.0, whose
schemas are JSON Schema with "nullable"; that is turned into a null type before validating. Fields
an answer has but the schema does not name fail too: a reader relies on the document being whole.
"""
import json
import sys

import jsonschema
import yaml


def load(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # The placeholders are filled as the documentation routes fill them.
    for placeholder, value in (("{{VERSION}}", "4.2.0"), ("{{SERVER}}", "https://api.example.test")):
        text = text.replace('"' + placeholder + '"', '"' + value + '"').replace(placeholder, '"' + value + '"')
    return yaml.safe_load(text)


def converted(schema):
    """The OpenAPI schema as plain JSON Schema: nullable as a null type, objects closed."""
    if isinstance(schema, list):
        return [converted(s) for s in schema]
    if not isinstance(schema, dict):
        return schema
    out = {k: converted(v) for k, v in schema.items() if k not in ("nullable", "example")}
    if "properties" in out and isinstance(out["properties"], dict):
        out["properties"] = {k: converted(v) for k, v in schema["properties"].items()}
        out.setdefault("additionalProperties", False)
    if schema.get("nullable"):
        if "type" in out:
            out["type"] = [out["type"], "null"]
        if "enum" in out:
            out["enum"] = list(out["enum"]) + [None]
        if "$ref" in out or "anyOf" in out or "oneOf" in out or "allOf" in out:
            out = {"anyOf": [out, {"type": "null"}]}
    return out


def answer_schema(document, method, path, status):
    operation = document["paths"][path][method]
    response = operation["responses"].get(str(status))
    if response is None:
        raise KeyError(f"{method.upper()} {path} documents no {status} answer")
    if "$ref" in response:
        response = document["components"]["responses"][response["$ref"].rsplit("/", 1)[1]]
    return response["content"]["application/json"]["schema"]


def main():
    documents = {"public": load(sys.argv[1]), "private": load(sys.argv[2])}
    failures = 0
    checked = 0
    with open(sys.argv[3], encoding="utf-8") as f:
        answers = [json.loads(line) for line in f if line.strip()]
    for a in answers:
        where = f'{a["method"].upper()} {a["path"]} {a["status"]} ({a["document"]})'
        document = documents[a["document"]]
        try:
            schema = answer_schema(document, a["method"], a["path"], a["status"])
        except KeyError as e:
            print(f"{where}: {e}")
            failures += 1
            continue
        # References inside the schema resolve against the document's own components.
        root = {"components": {"schemas": converted(document["components"].get("schemas", {}))}}
        root.update(converted(schema) if "$ref" not in schema else {"allOf": [schema]})
        validator = jsonschema.Draft7Validator(root)
        errors = sorted(validator.iter_errors(a["body"]), key=lambda e: list(e.path))
        for e in errors[:10]:
            print(f"{where}: at {'/'.join(str(p) for p in e.path) or 'the top'}: {e.message}")
        failures += bool(errors)
        checked += 1
    print(f"{checked} answers checked, {failures} failed")
    return 1 if failures or not answers else 0


if __name__ == "__main__":
    sys.exit(main())
