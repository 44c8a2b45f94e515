#!/usr/bin/env python3
"""Validates JSON files against a JSON Schema with the jsonschema package.

usage: validate_json.py SCHEMA FILE...

Exit status: 0 every file is valid; 1 a file is not (each error printed with
the file and the path inside it); 3 the jsonschema package is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("validate_json.py: the jsonschema package is missing (Debian: python3-jsonschema)", file=sys.stderr)
    sys.exit(3)


def main(arguments):
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(arguments[0], encoding="utf-8") as file:
        schema = json.load(file)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    failed = 0
    for path in arguments[1:]:
        with open(path, encoding="utf-8") as file:
            try:
                document = json.load(file)
            except json.JSONDecodeError as error:
                print(f"{path}: not JSON: {error}")
                failed += 1
                continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
        for error in errors[:5]:
            where = "/".join(str(part) for part in error.absolute_path) or "(top)"
            print(f"{path}: {where}: {error.message[:300]}")
        if errors:
            failed += 1
    print(f"{len(arguments) - 1 - failed} of {len(arguments) - 1} valid")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
