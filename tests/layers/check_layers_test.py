"""The layer check refuses a read executor that reaches the writer session, by include or by link,
and a binding that includes the planner or the manifest commit."""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "check_layers", os.path.join(HERE, "..", "..", "cmake", "check_layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


class LayerCheck(unittest.TestCase):
    def run_check(self, files, libraries):
        """files: path -> text under src/; libraries: (target, folder, sources, deps)."""
        with tempfile.TemporaryDirectory() as root:
            src = os.path.join(root, "src")
            for path, text in files.items():
                full = os.path.join(src, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            layer_map = os.path.join(root, "layers.txt")
            with open(layer_map, "w", encoding="utf-8") as f:
                for target, folder, sources, deps in libraries:
                    paths = ",".join(os.path.join(src, s) for s in sources)
                    f.write(f"{target}|{os.path.join(src, folder)}|{paths}|{','.join(deps)}\n")
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr):
                code = check_layers.main(src, layer_map)
            return code, stderr.getvalue()

    FILES = {
        "storage/read/snapshot.h": "#pragma once\n",
        "storage/read/snapshot.cpp": '#include "storage/read/snapshot.h"\n',
        "storage/ingest/writer_session.h": '#include "storage/read/snapshot.h"\n',
        "storage/ingest/writer_session.cpp": '#include "storage/ingest/writer_session.h"\n',
        "query/write/writer.cpp": '#include "storage/ingest/writer_session.h"\n',
    }
    READ = ("korvel_read", "storage/read", ["storage/read/snapshot.cpp"], [])
    INGEST = ("korvel_ingest", "storage/ingest", ["storage/ingest/writer_session.cpp"], ["korvel_read"])
    WRITE = ("korvel_query_write", "query/write", ["query/write/writer.cpp"], ["korvel_query", "korvel_ingest"])

    def cases(self):
        # (name, text of the executor's source, deps of the executor, expected failure or None)
        return [
            ("reads only", '#include "storage/read/snapshot.h"\n', ["korvel_read"], None),
            ("includes the writer session", '#include "storage/ingest/writer_session.h"\n', ["korvel_read"],
             "of korvel_ingest, but korvel_query does not link korvel_ingest"),
            ("links the writer session", '#include "storage/read/snapshot.h"\n', ["korvel_read", "korvel_ingest"],
             "korvel_query must not link korvel_ingest"),
            ("links and includes it", '#include "storage/ingest/writer_session.h"\n',
             ["korvel_read", "korvel_ingest"], "korvel_query must not link korvel_ingest"),
        ]

    def test_exec_may_not_reach_ingest(self):
        for name, text, deps, expected in self.cases():
            with self.subTest(name):
                files = dict(self.FILES, **{"query/exec/walker.cpp": text})
                exec_lib = ("korvel_query", "query/exec", ["query/exec/walker.cpp"], deps)
                libs = [self.READ, self.INGEST, exec_lib, self.WRITE]
                code, stderr = self.run_check(files, libs)
                if expected is None:
                    self.assertEqual(code, 0, stderr)
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(expected, stderr)

    def test_binding_may_not_include_the_planner_or_the_commit(self):
        # The binding links the session, which links the planner and the manifest commit; it may
        # still include only what it converts.
        files = {
            "query/optimize/pipeline.h": "#pragma once\n",
            "query/optimize/pipeline.cpp": '#include "query/optimize/pipeline.h"\n',
            "storage/protocol/manifest_commit.h": "#pragma once\n",
            "storage/protocol/manifest_commit.cpp": '#include "storage/protocol/manifest_commit.h"\n',
            "query/session/session.h": '#include "query/optimize/pipeline.h"\n',
            "query/session/session.cpp": '#include "query/session/session.h"\n'
                                         '#include "storage/protocol/manifest_commit.h"\n',
        }
        libs = [
            ("korvel_protocol", "storage/protocol", ["storage/protocol/manifest_commit.cpp"], []),
            ("korvel_optimize", "query/optimize", ["query/optimize/pipeline.cpp"], []),
            ("korvel_session", "query/session", ["query/session/session.cpp"],
             ["korvel_optimize", "korvel_protocol"]),
        ]
        cases = [
            ("includes the session", '#include "query/session/session.h"\n', None),
            ("includes the optimizer", '#include "query/optimize/pipeline.h"\n',
             'includes "query/optimize/pipeline.h" of korvel_optimize, which korvel_py may not include'),
            ("includes the manifest commit", '#include "storage/protocol/manifest_commit.h"\n',
             "of korvel_protocol, which korvel_py may not include"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                py = ("korvel_py", "py", ["py/cypher.cpp"], ["korvel_session"])
                code, stderr = self.run_check(dict(files, **{"py/cypher.cpp": text}), libs + [py])
                if expected is None:
                    self.assertEqual(code, 0, stderr)
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(expected, stderr)


if __name__ == "__main__":
    sys.exit(unittest.main())
