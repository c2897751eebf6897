#!/usr/bin/python3
"""The reference for the users file generation: python3's C YAML dumper
(yaml.CSafeDumper) writing the same mapping the service writes, read from the
same database. Prints {"seconds": time of the dump to the file,
"max_rss_kib": this process's peak resident size}.
With --load, the reference for reading the users file instead: the C loader
(yaml.CSafeLoader) reading FILE; the same figures for the load.

Usage: yaml_reference.py DATABASE OUTPUT
       yaml_reference.py --load FILE"""

import json
import resource
import sqlite3
import sys
import time

import yaml


def group_list(text):
    stripped = text.strip("[]")
    return [item.strip('" ') for item in stripped.split(",")] if stripped else []


def main(db_path, out_path):
    users = {}
    with sqlite3.connect(db_path) as conn:
        rows = conn.execute("SELECT username, displayname, email, password_hash, groups, disabled "
                            "FROM users ORDER BY username")
        for username, displayname, email, password, groups, disabled in rows:
            entry = {"displayname": displayname, "password": password, "email": email,
                     "groups": group_list(groups)}
            if disabled:
                entry["disabled"] = True
            users[username] = entry
    mapping = {"users": users}
    start = time.perf_counter()
    with open(out_path, "w", encoding="utf-8") as out:
        yaml.dump(mapping, out, Dumper=yaml.CSafeDumper, allow_unicode=True, sort_keys=False,
                  default_flow_style=False, indent=4)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds,
                      "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


def load(path):
    start = time.perf_counter()
    with open(path, "rb") as f:
        data = yaml.load(f, Loader=yaml.CSafeLoader)
    seconds = time.perf_counter() - start
    if not isinstance(data, dict) or not data.get("users"):
        sys.exit(f"{path} holds no users")
    print(json.dumps({"seconds": seconds,
                      "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


if __name__ == "__main__":
    if sys.argv[1] == "--load":
        load(sys.argv[2])
    else:
        main(sys.argv[1], sys.argv[2])
