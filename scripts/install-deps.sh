#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test qar-client (the end-to-end tests
# run git, rsync, sqlite3, vim and ed through a mount). Run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q \
  build-essential cmake ninja-build ccache pkg-config git clang clang-format libclang-rt-14-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libfuse-dev fuse libapr1-dev libbotan-2-dev libisal-dev libcrcutil-dev \
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user \
  libutf8proc-dev libcurl4-openssl-dev libssl-dev openssl python3 \
  rsync sqlite3 vim ed
