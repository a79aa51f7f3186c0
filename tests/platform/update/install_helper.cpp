// Installs a package file over a target file and prints the outcome: "ok" or
// the error text. The package tests run it inside a private mount namespace
// to put the target on file systems the test process itself cannot arrange.
#include <cstdio>

#include "platform/update/package_install.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto installed = karvo::update::install_package(argv[1], karvo::test::read_file(argv[2]));
  std::puts(installed ? "ok" : installed.error().c_str());
  return 0;
}
