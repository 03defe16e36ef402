"""The daemon binary is uploaded to remote Linux hosts that have none of our
libraries: it may depend on glibc's own libraries only."""
import os
import re
import subprocess
import unittest

from cli_harness import BIN

GLIBC = {"libc", "libm", "libpthread", "libdl", "librt", "ld-linux", "ld-linux-x86-64", "ld-linux-aarch64",
         "linux-vdso", "linux-gate"}


class StaticLinkTests(unittest.TestCase):
    @unittest.skipIf(os.environ.get("QUORL_SANITIZE") == "1", "sanitizer runtimes are shared libraries")
    def test_only_glibc_libraries(self):
        out = subprocess.run(["ldd", BIN], capture_output=True, text=True, timeout=60, check=True).stdout
        names = [line.split()[0] for line in out.splitlines() if line.strip()]
        self.assertTrue(names, out)
        for name in names:
            base = re.sub(r"\.so.*$", "", os.path.basename(name))
            self.assertIn(base, GLIBC, "%s is not a glibc library:\n%s" % (name, out))


if __name__ == "__main__":
    unittest.main()
