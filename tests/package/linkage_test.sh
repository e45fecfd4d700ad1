#!/usr/bin/env bash
# The shared libraries the program needs, as the dynamic loader of a machine other than the
# build machine sees them: only glibc's own libraries, libgcc_s (the unwinder, which every glibc
# system has: glibc loads it itself), libcurl, OpenSSL and zlib (the C++ runtime, yaml-cpp and
# re2 are inside the program); no symbol of libstdc++'s versions (GLIBCXX_*, CXXABI_*), and
# glibc symbol versions no newer than 2.34 (the newest it needs is printed: the oldest glibc
# the program runs on).
#   linkage_test.sh PROGRAM
# Exit status 77 (skipped) without objdump.
set -euo pipefail

program=$1
if ! command -v objdump >/dev/null; then
  echo "SKIP: needs objdump (binutils)"
  exit 77
fi

# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"

# glibc's libraries (libpthread, libdl and librt are empty shims since glibc 2.34, but a program
# linked against an older glibc may name them), libgcc_s, and the C libraries kept dynamic.
allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1|libgcc_s\.so\.1|libcurl\.so\.4|libssl\.so\.3|libcrypto\.so\.3|libz\.so\.1)$'
needed=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
echo "NEEDED: $(tr '\n' ' ' <<<"$needed")"
expect_eq "shared libraries other than glibc's, libgcc_s, libcurl, OpenSSL and zlib" \
  "$(grep -v -E "$allowed" <<<"$needed" || true)" ""
# libssl is allowed, not required: the program leaves TLS to libcurl unless it calls libssl
# itself, and the linker records only the libraries whose symbols it uses.
for lib in libc.so.6 libcurl.so.4 libcrypto.so.3 libz.so.1; do
  grep -qx "$lib" <<<"$needed" || fail "$lib is not among the NEEDED entries (the check above would pass on an empty list)"
done

# The versions of the symbols the program takes from shared libraries.
versions=$(objdump -T "$program" | grep -o -E '\b(GLIBC|GLIBCXX|CXXABI)_[0-9.]+\b' | sort -u -V)
expect_eq "symbol versions of libstdc++" \
  "$(grep -E '^(GLIBCXX|CXXABI)_' <<<"$versions" || true)" ""
newest=$(grep -E '^GLIBC_' <<<"$versions" | sort -V | tail -1)
echo "newest glibc symbol version needed: ${newest:-none}"
[ -n "$newest" ] || fail "no glibc symbol version found (objdump -T read nothing?)"
if [ "$(printf '%s\n%s\n' "$newest" GLIBC_2.34 | sort -V | tail -1)" != GLIBC_2.34 ]; then
  fail "the program needs $newest, newer than GLIBC_2.34: $(objdump -T "$program" | grep -F "$newest" | awk '{print $NF}' | tr '\n' ' ')"
fi

finish
