"""Checks every answer the end-to-end tests receive against docs/openapi.yaml:
JSON bodies must validate against the schema documented for their route and
status, error bodies against the error envelope, and everything else must be
one of the documented plain-text or redirect answers."""

import json
import os

import yaml

try:
    import jsonschema
except ImportError:  # the checker is skipped where python3-jsonschema is missing
    jsonschema = None

DOCUMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.yaml")
PLAIN_STATUSES = {301, 400, 404, 405, 413, 414, 431, 500}

with open(DOCUMENT) as f:
    OPENAPI = yaml.safe_load(f)


def _route(method, path):
    """The documented path template for a request path, chosen the way the
    router chooses: literal segments before {wildcards}, and among equal
    matches the one that documents the method."""
    segments = path.split("?", 1)[0].split("/")
    matches = []
    for template in OPENAPI["paths"]:
        parts = template.split("/")
        if len(parts) != len(segments):
            continue
        rank = []
        for part, segment in zip(parts, segments):
            if part.startswith("{") and part.endswith("}") and segment:
                rank.append(1)
            elif part == segment:
                rank.append(0)
            else:
                break
        else:
            documents_method = method in OPENAPI["paths"][template]
            matches.append((not documents_method, rank, template))
    if matches:
        return min(matches)[2]
    if path.startswith("/admin/"):
        return "/admin/{file}"  # the web page's files, "/admin/" itself and any depth
    return None


def _documents_media(method, path, status, content_type):
    """Whether a non-JSON answer is documented for its route and status."""
    method = "get" if method == "HEAD" else method.lower()
    route = _route(method, path)
    operation = OPENAPI["paths"].get(route, {}).get(method) if route else None
    response = (operation or {}).get("responses", {}).get(str(status))
    if response is None:
        return False
    media = (content_type or "").split(";")[0].strip()
    return media in response.get("content", {media: None})


def _validate(schema, value, where):
    resolver = jsonschema.RefResolver.from_schema(OPENAPI)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    errors = sorted(validator.iter_errors(value), key=str)
    if errors:
        raise AssertionError(f"{where}: answer does not match docs/openapi.yaml: {errors[0].message}")


def check(method, path, status, content_type, body):
    if jsonschema is None or not body:
        return
    where = f"{method} {path} -> {status}"
    if content_type != "application/json":
        if status not in PLAIN_STATUSES and not _documents_media(method, path, status, content_type):
            raise AssertionError(f"{where}: undocumented {content_type} answer")
        return
    value = json.loads(body)
    if status >= 400:
        _validate({"$ref": "#/components/schemas/ErrorEnvelope"}, value, where)
        return
    method = "get" if method == "HEAD" else method.lower()
    route = _route(method, path)
    operation = OPENAPI["paths"].get(route, {}).get(method) if route else None
    response = (operation or {}).get("responses", {}).get(str(status))
    if response is None:
        raise AssertionError(f"{where}: undocumented answer")
    schema = response["content"]["application/json"]["schema"]
    _validate(schema, value, where)
