"""The shipped type stubs against the compiled module they describe.

mypy's stubtest checks that names, classes and attributes agree both ways; it
cannot read the signatures of compiled functions, so the parameter lists are
compared here with the signatures the binding library writes into docstrings.
"""
import ast
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

import zovur

STUB = pathlib.Path(zovur.__file__).with_name("_zovur.pyi")
NO_CONSTRUCTOR = ("QueryResult", "IndexStats", "IngestStats")


def test_shipped_files():
    assert STUB.is_file() and STUB.with_name("py.typed").is_file()


def test_stubtest():
    pytest.importorskip("mypy.stubtest")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(zovur.__file__).parent.parent))
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "zovur"],
        capture_output=True, text=True, env=env, timeout=600,
    )
    errors = []
    for line in run.stdout.splitlines():
        if not line.startswith("zovur."):
            continue
        # Compiled classes have the binding library's metaclass, and classes
        # without a constructor inherit one that takes anything and raises.
        if "metaclass differs" in line:
            continue
        name = line.split()[0]
        if name.endswith(".__init__") and "does not have *args" in line:
            cls = getattr(zovur, name.split(".")[-2])
            with pytest.raises(TypeError, match="No constructor defined"):
                cls()
            continue
        errors.append(line)
    assert not errors, "\n".join(errors)
    assert run.returncode in (0, 1), run.stderr


def split_params(text):
    """Split a parameter list at top-level commas."""
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_signatures(func, name):
    """[(param, default text or None), ...] per overload, from the docstring."""
    doc = func.__doc__ or ""
    lines = [line for line in doc.splitlines() if re.match(rf"^(\d+\. )?{re.escape(name)}\(", line)]
    if len(lines) > 1:
        lines = lines[1:]  # drop the "name(*args, **kwargs)" header of an overload set
    signatures = []
    for line in lines:
        inner = line[line.index("(") + 1: line.rindex(") ->")]
        params = []
        for part in split_params(inner):
            if part in ("/", "*"):
                continue
            pname, _, rest = part.partition(":")
            default = rest.split(" = ", 1)[1] if " = " in rest else None
            if pname != "self":
                params.append((pname.strip(), default))
        signatures.append(params)
    return signatures


def stub_signatures(node):
    args = node.args
    params = args.posonlyargs + args.args
    defaults = [None] * (len(params) - len(args.defaults)) + list(args.defaults)
    out = []
    # Keyword-only parameters follow, each with its default or None.
    for arg, default in [*zip(params, defaults), *zip(args.kwonlyargs, args.kw_defaults)]:
        if arg.arg == "self":
            continue
        out.append((arg.arg, None if default is None else ast.unparse(default)))
    return out


def stub_functions():
    """(runtime object, name, [signature per overload]) for every function in the stub."""
    tree = ast.parse(STUB.read_text())
    found = []

    def collect(body, owner):
        grouped = {}
        for node in body:
            if isinstance(node, ast.FunctionDef):
                if any(isinstance(d, ast.Attribute) or getattr(d, "id", "") == "property"
                       for d in node.decorator_list):
                    continue  # properties and their setters
                grouped.setdefault(node.name, []).append(stub_signatures(node))
            elif isinstance(node, ast.ClassDef):
                collect(node.body, getattr(owner, node.name))
        for name, signatures in grouped.items():
            if name.startswith("_") and name not in ("__init__", "__len__"):
                continue
            found.append((owner, name, signatures))

    collect(tree.body, zovur._zovur)
    return found


@pytest.mark.parametrize("owner, name, expected", stub_functions(),
                         ids=lambda x: x if isinstance(x, str) else getattr(x, "__name__", ""))
def test_signatures_match(owner, name, expected):
    runtime = runtime_signatures(getattr(owner, name), name)
    assert len(runtime) == len(expected), "overload count"
    for got, want in zip(runtime, expected):
        assert [p for p, _ in got] == [p for p, _ in want]
        for (_, got_default), (_, want_default) in zip(got, want):
            assert (got_default is None) == (want_default is None)
            if want_default not in (None, "..."):
                assert got_default == want_default


def test_package_passes_mypy():
    """The Python layer is checked against the stubs it calls through."""
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    source = pathlib.Path(__file__).resolve().parents[2] / "python"
    done = subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental",
                           "--cache-dir=/dev/null", "zovur"], cwd=source, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
