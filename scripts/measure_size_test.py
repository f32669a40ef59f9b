#!/usr/bin/env python3
"""The size measure finds each function and class with its exact lines, and is not misled by braces
in comments, literals, initializers or arguments."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import measure_size  # noqa: E402

# Line numbers below count from the first line of each snippet.
SOURCE = """\
#include "foo.h"  // {
#define OPEN {
namespace qar {
namespace {
const char* kText = "}{";
const char kBrace = '{';
const int kTable[] = {1, 2, 3};
}  // namespace

Foo::Foo(int a) : a_(a), b_{a, 2}, c_([this] { run(); }) {
  /* } */
  start();
}

Foo& Foo::operator=(const Foo& other) {
  a_ = other.a_;
  return *this;
}

template <class T>
auto Foo::make(T t) const -> std::vector<T> {
  auto raw = R"x(})x";
  if (t) {
    return {t};
  }
  return {};
}

class Foo::Inner : public Base<void(int)> {
 public:
  int get() const EXCLUDES(mutex_) { return 7; }
 protected:
  struct Deep {
    int depth = 0;
  };

 private:
  int x_{0};
};

void Foo::count(const std::function<void()>& f) { for (int i = 0; i < 1'000; ++i) f(); }

}  // namespace qar
"""

EXPECTED_FUNCTIONS = [
    ("Foo::Foo", 10, 13),
    ("Foo::operator=", 15, 18),
    ("Foo::make", 20, 27),
    ("get", 31, 31),
    ("Foo::count", 41, 41),
]
EXPECTED_CLASSES = [
    ("Foo::Inner::Deep", 33, 35),
    ("Foo::Inner", 29, 39),
]


def main():
    failures = []
    found = []
    classes = []
    for fn in measure_size.functions_in("foo.cc", SOURCE, classes):
        found.append((fn.name, fn.first_line, fn.last_line))
    if found != EXPECTED_FUNCTIONS:
        failures.append(f"functions: {found}, expected {EXPECTED_FUNCTIONS}")
    if classes != [(name, "foo.cc", first, last) for name, first, last in EXPECTED_CLASSES]:
        failures.append(f"classes: {classes}")

    # A class's size: its body, plus its members defined elsewhere (here Inner::put, 3 lines).
    elsewhere = "void Foo::Inner::put(int v) {\n  x_ = v;\n}\n"
    more = measure_size.functions_in("inner.cc", elsewhere, classes)
    sizes = {name: lines for lines, name, _ in measure_size.class_sizes(classes, more)}
    if sizes.get("Foo::Inner") != 11 + 3 or sizes.get("Foo::Inner::Deep") != 3:
        failures.append(f"class sizes: {sizes}")

    # Over the limits the report fails, naming each; at them it passes.
    with tempfile.TemporaryDirectory() as root:
        folder = os.path.join(root, "client/src/x")
        os.makedirs(folder)
        body = "".join(f"  step({i});\n" for i in range(98))
        with open(os.path.join(folder, "long.cc"), "w") as f:
            f.write("void atLimit() {\n" + body + "}\n\nvoid overLimit() {\n" + body + "  step(98);\n}\n")
            f.write("// " + "w" * 118 + "\n// " + "w" * 117 + "\n")
        with open(os.path.join(folder, "long_test.cc"), "w") as f:
            f.write("void ignored() {\n" + body * 3 + "}\n// " + "w" * 200 + "\n")
        result = subprocess.run([sys.executable, os.path.join(HERE, "measure_size.py"), "--root", root, "--check"],
                                capture_output=True, text=True)
        if result.returncode != 1:
            failures.append(f"--check over the limits exited {result.returncode}")
        for expected in ("== functions over 100 lines: 1\n   101  client/src/x/long.cc:102  overLimit\n",
                         "== lines over 120 columns: 1\n   121  client/src/x/long.cc:203\n"):
            if expected not in result.stdout:
                failures.append(f"missing {expected!r} in:\n{result.stdout}")
        result = subprocess.run([sys.executable, os.path.join(HERE, "measure_size.py"), "--root", root, "--check",
                                 "--function-lines", "101", "--columns", "121"], capture_output=True, text=True)
        if result.returncode != 0:
            failures.append(f"--check at the limits exited {result.returncode}:\n{result.stdout}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"measure_size_test: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
