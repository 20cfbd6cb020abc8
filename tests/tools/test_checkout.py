"""What the tools know of a checkout: the lesson's own main.cpp, found with
git in a repository of two commits, and the four lines, read from the
README's checked block."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from lessonlib import checkout
from support import run_main

ORIGINAL, COMMITTED, EDITED = ("int main() { return 0; }\n", "int main() { return 1; }\n",
                               "int main() { return 2; }\n")


def git(top, *words):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org")
    subprocess.run(["git", "-C", str(top), *words], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def commit_main(top, text):
    (top / "main.cpp").write_text(text)
    git(top, "add", "main.cpp")
    git(top, "commit", "-q", "-m", "main.cpp")


@unittest.skipIf(shutil.which("git") is None, "git is not installed")
class CommittedMainTest(unittest.TestCase):
    """A repository whose first commit the remote has (origin/HEAD), whose
    second is local (HEAD), and whose main.cpp is edited after both: only a
    lookup that asks git, origin/HEAD first, finds the first."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.top = Path(folder.name).resolve() / "lesson"
        self.top.mkdir()
        git(self.top, "init", "-q", "-b", "main")
        commit_main(self.top, ORIGINAL)
        git(self.top, "update-ref", "refs/remotes/origin/main", "HEAD")
        git(self.top, "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main")
        commit_main(self.top, COMMITTED)
        (self.top / "main.cpp").write_text(EDITED)

    def test_the_remote_s_main_cpp_comes_before_the_last_commit_s(self):
        self.assertEqual(checkout.committed_main(self.top),
                         (ORIGINAL, "origin/HEAD"))

    def test_without_a_remote_the_last_commit_s_main_cpp_is_the_lesson_s(self):
        git(self.top, "update-ref", "-d", "refs/remotes/origin/HEAD")
        self.assertEqual(checkout.committed_main(self.top), (COMMITTED, "HEAD"))

    def test_a_folder_inside_a_repository_is_no_checkout_of_its_own(self):
        inner = self.top / "copy"
        inner.mkdir()
        (inner / "main.cpp").write_text(EDITED)
        self.assertIsNone(checkout.committed_main(inner))
        self.assertEqual(checkout.git_trouble(inner), "")

    def test_a_folder_that_is_no_repository_has_no_committed_main(self):
        plain = self.top.parent / "plain"
        plain.mkdir()
        self.assertIsNone(checkout.committed_main(plain))

    def test_a_git_folder_that_git_cannot_read_is_named(self):
        broken = self.top.parent / "broken"
        (broken / ".git").mkdir(parents=True)
        (broken / ".git" / "HEAD").write_text("not a ref\n")
        self.assertIsNone(checkout.committed_main(broken))
        self.assertNotEqual(checkout.git_trouble(broken), "")
        self.assertEqual(checkout.git_trouble(self.top), "")


class ExpectedLinesTest(unittest.TestCase):

    def readme(self, text):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        top = Path(folder.name)
        (top / "README.md").write_text(text)
        return top

    def test_the_lines_are_the_readme_s_main_output_block(self):
        top = self.readme("# A\n\n<!-- checked by ctest: other output -->\n```text\nnot "
                          "these\n```\n\n<!-- checked by ctest: main output -->\n```text\n"
                          "one\ntwo\n```\n")
        self.assertEqual(checkout.expected_lines(top), "one\ntwo\n")

    def test_a_readme_without_the_block_or_none_at_all_is_an_error(self):
        for what, top in [("no block", self.readme("# A\n\n```text\none\n```\n")),
                          ("no README", Path(tempfile.gettempdir()) / "no-such-lesson")]:
            with self.subTest(what), self.assertRaises(checkout.CheckoutError):
                checkout.expected_lines(top)

    def test_the_command_prints_the_lines_or_says_how_to_call_it(self):
        status, out = run_main(checkout.main, "expected-lines")
        self.assertEqual((status, out), (0, checkout.expected_lines()))
        status, _ = run_main(checkout.main, "lines")
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
