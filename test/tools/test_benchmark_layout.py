"""The benchmark's modules as their sources import each other: no circle
(one loads only in the order some caller happens to give), and the jobs
in layers, so that what traces and prices a run never reaches up into
what reports it. Imports inside functions count: a late import closes a
circle as surely as one at the top."""

import ast
import os
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
PACKAGE = "firmware_tools.benchmark"
FOLDER = os.path.join(SOURCE_DIR, "tools", "firmware_tools", "benchmark")


def modules():
    """{dotted name: path} of the package's modules, its sub-packages' too."""
    found = {}
    for folder, _, files in os.walk(FOLDER):
        inner = os.path.relpath(folder, FOLDER)
        prefix = PACKAGE if inner == "." else PACKAGE + "." + inner.replace(os.sep, ".")
        for name in files:
            if name.endswith(".py") and name != "__init__.py":
                found[f"{prefix}.{name[:-3]}"] = os.path.join(folder, name)
    return found


def imports_of(path, known):
    """The package's modules that one source imports, wherever it does."""
    with open(path) as f:
        tree = ast.parse(f.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module:
            if node.module in known:
                found.add(node.module)
            for a in node.names:
                if f"{node.module}.{a.name}" in known:
                    found.add(f"{node.module}.{a.name}")
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name in known)
    return found


# Each job's layer: a module imports only from its own layer or below.
LAYERS = {"results": 0, "derived": 0, "tracing": 1, "pricing": 2, "measure": 3, "sweep": 3,
          "fit": 4, "trained": 5, "reporting": 6, "run": 7}


def layer(module):
    return LAYERS[module[len(PACKAGE) + 1:].split(".")[0]]


class Layout(unittest.TestCase):
    def setUp(self):
        known = modules()
        self.imports = {m: imports_of(p, known) for m, p in known.items()}

    def test_every_job_is_a_sub_package_the_layers_know(self):
        jobs = {m[len(PACKAGE) + 1:].split(".")[0] for m in self.imports}
        self.assertEqual(jobs - set(LAYERS), set())
        for job in ("tracing", "pricing", "fit", "reporting"):
            with self.subTest(job=job):
                self.assertTrue(os.path.isdir(os.path.join(FOLDER, job)))

    def test_no_module_leads_back_to_itself(self):
        def reaches(start, seen):
            for module in self.imports.get(start, ()):
                if module not in seen:
                    seen.add(module)
                    reaches(module, seen)
            return seen
        for module in self.imports:
            with self.subTest(module=module):
                self.assertNotIn(module, reaches(module, set()))

    def test_no_job_imports_one_above_it(self):
        for module, imported in self.imports.items():
            for other in imported:
                with self.subTest(module=module, imports=other):
                    self.assertLessEqual(layer(other), layer(module))


if __name__ == "__main__":
    unittest.main()
