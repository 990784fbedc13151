"""The client and its tests keep to Python 3.9, the oldest Python they
support: the one macOS brings as /usr/bin/python3."""

from __future__ import annotations

import ast
from pathlib import Path
from typing import Iterator

import pytest

CLIENT_ROOT = Path(__file__).resolve().parents[1]
SOURCES = sorted(path for path in CLIENT_ROOT.rglob("*.py") if "build" not in path.relative_to(CLIENT_ROOT).parts)

# What 3.10 and later added that the parser of 3.9's grammar does not catch.
NEWER_NAMES = {
    ("itertools", "pairwise"), ("typing", "TypeAlias"), ("typing", "ParamSpec"), ("typing", "Concatenate"),
    ("typing", "TypeGuard"), ("typing", "Self"), ("typing", "Never"), ("typing", "LiteralString"),
    ("typing", "assert_never"), ("typing", "reveal_type"), ("enum", "StrEnum"), ("datetime", "UTC"),
    ("contextlib", "chdir"), ("contextlib", "aclosing"),
}
NEWER_MODULES = {"tomllib"}
NEWER_KEYWORDS = {("zip", "strict"), ("dataclass", "slots"), ("dataclass", "kw_only")}
TYPES = {"None", "int", "float", "str", "bytes", "bool", "object", "type", "list", "dict", "set", "frozenset", "tuple"}

def annotation_nodes(tree: ast.Module) -> Iterator[ast.expr]:
    for node in ast.walk(tree):
        if isinstance(node, ast.arg) and node.annotation is not None:
            yield node.annotation
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.returns is not None:
            yield node.returns
        elif isinstance(node, ast.AnnAssign):
            yield node.annotation


def is_type(node: ast.expr) -> bool:
    """A type, as far as the syntax tells: ``None``, a builtin type, ``list[int]``."""
    if isinstance(node, ast.Constant):
        return node.value is None
    if isinstance(node, ast.Name):
        return node.id in TYPES
    if isinstance(node, ast.Subscript):
        return is_type(node.value)
    return isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr) and (is_type(node.left) or
                                                                              is_type(node.right))


def newer_than_3_9(tree: ast.Module) -> Iterator[str]:
    """What in ``tree`` runs only on Python 3.10 or later."""
    postponed = any(isinstance(node, ast.ImportFrom) and node.module == "__future__"
                    and any(alias.name == "annotations" for alias in node.names) for node in tree.body)
    unevaluated = set()
    if postponed:
        unevaluated = {id(part) for annotation in annotation_nodes(tree) for part in ast.walk(annotation)}
    for node in ast.walk(tree):
        if (isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr) and id(node) not in unevaluated
                and (is_type(node.left) or is_type(node.right))):
            yield f"line {node.lineno}: X | Y of types, evaluated"
        elif isinstance(node, ast.ImportFrom) and any((node.module, a.name) in NEWER_NAMES for a in node.names):
            yield f"line {node.lineno}: from {node.module} import a name newer than 3.9"
        elif isinstance(node, (ast.Import, ast.ImportFrom)) and (
                {a.name for a in node.names} & NEWER_MODULES if isinstance(node, ast.Import)
                else node.module in NEWER_MODULES):
            yield f"line {node.lineno}: a module newer than 3.9"
        elif (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
              and (node.value.id, node.attr) in NEWER_NAMES):
            yield f"line {node.lineno}: {node.value.id}.{node.attr}"
        elif isinstance(node, ast.Call):
            name = node.func.id if isinstance(node.func, ast.Name) else getattr(node.func, "attr", "")
            for keyword in node.keywords:
                if (name, keyword.arg) in NEWER_KEYWORDS:
                    yield f"line {node.lineno}: {name}({keyword.arg}=...)"


@pytest.mark.parametrize("path", SOURCES, ids=[str(p.relative_to(CLIENT_ROOT)) for p in SOURCES])
def test_the_source_keeps_to_python_3_9(path: Path) -> None:
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path), feature_version=(3, 9))
    assert list(newer_than_3_9(tree)) == []


@pytest.mark.parametrize(
    "source, found",
    [
        ("x: int | None = None", ["line 1: X | Y of types, evaluated"]),
        ("from __future__ import annotations\nx: int | None = None\ndef f(a: list[int] | None) -> str | None: ...",
         []),
        ("from __future__ import annotations\nAlias = int | None", ["line 2: X | Y of types, evaluated"]),
        ("flags = os.WEXITED | os.WNOHANG | 4", []),
        ("import tomllib", ["line 1: a module newer than 3.9"]),
        ("from typing import Optional, TypeAlias", ["line 1: from typing import a name newer than 3.9"]),
        ("pairs = itertools.pairwise(x)", ["line 1: itertools.pairwise"]),
        ("for a, b in zip(x, y, strict=True): pass", ["line 1: zip(strict=...)"]),
        ("@dataclasses.dataclass(frozen=True, slots=True)\nclass A: pass", ["line 1: dataclass(slots=...)"]),
    ],
    ids=["union", "postponed", "alias", "flags", "tomllib", "typealias", "pairwise", "zip", "slots"],
)
def test_what_is_newer_than_3_9_is_found(source: str, found: list[str]) -> None:
    assert list(newer_than_3_9(ast.parse(source))) == found
