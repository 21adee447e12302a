#!/usr/bin/env bash
# The JSON entry points refuse, at compile time, a type whose codec the unit
# does not see declared: a call to a codec that no unit compiles would
# otherwise fail only at the link, and only in a build whose units happen
# not to compile it by chance. Each case below is one unit compiled alone.
# The header a case opens with comes from a precompiled header, made once
# for all the cases that open with it: the unit still sees exactly that
# header first, and parsing it nine times was nearly all of this test's time.
# Usage: json_declared_test.sh <c++ compiler> <source dir> <generated dir> [flags...]
set -euo pipefail
cxx=$1 src=$2 gen=$3
shift 3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0

# pch <header>: sets pch_path to the header precompiled with this build's
# flags, made on first use (a header that does not compile stops the test).
pch() {
  pch_path="$dir/${1//\//_}.pch"
  if [ ! -f "$pch_path" ]; then
    "$cxx" -std=gnu++2b -x c++-header -I"$src" -I"$gen" "${flags[@]}" "$src/$1" -o "$pch_path"
  fi
}

# case <name> <compiles|refused> <text>
case_() {
  local name=$1 want=$2 text=$3 out rc=0 first pre=()
  printf '%s\n' "$text" >"$dir/$name.cc"
  first=${text%%$'\n'*}
  if [[ $first =~ ^#include\ \"(base/json(_impl)?\.h)\"$ ]]; then
    pch "${BASH_REMATCH[1]}"
    pre=(-include-pch "$pch_path")
  fi
  out=$("$cxx" -std=gnu++2b -fsyntax-only -I"$src" -I"$gen" "${flags[@]}" "${pre[@]}" "$dir/$name.cc" 2>&1) || rc=$?
  if [ "$want" = compiles ] && [ "$rc" -ne 0 ]; then
    echo "FAIL $name: should compile:"; echo "$out" | head -20; fails=$((fails + 1))
  elif [ "$want" = refused ] && { [ "$rc" -eq 0 ] || ! grep -q "JSON codec is not declared in this unit" <<<"$out"; }; then
    echo "FAIL $name: should be refused with the codec message:"; echo "$out" | head -20
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
flags=("$@")

record='#include "base/json.h"
namespace x {
struct R { int a = 0; };
BOOST_DESCRIBE_STRUCT(R, (), (a))
struct D : R { int b = 0; };
BOOST_DESCRIBE_STRUCT(D, (R), (b))
}  // namespace x'

case_ undeclared refused "$record
std::string f() { return korvel::json::Marshal(x::R{}); }"
case_ declared compiles "$record
KORVEL_JSON_EXTERN(Marshal, x::R);
KORVEL_JSON_EXTERN(Marshal, x::R);  // twice, as a unit of several files may
std::string f() { return korvel::json::Marshal(x::R{}); }"
case_ other_entry refused "$record
KORVEL_JSON_EXTERN(Marshal, x::R);
korvel::Status f(x::R* r) { return korvel::json::Unmarshal(\"{}\", r); }"
case_ derived refused "$record
KORVEL_JSON_EXTERN(Marshal, x::R);
std::string f() { return korvel::json::Marshal(x::D{}); }"
case_ container refused "$record
KORVEL_JSON_EXTERN(Marshal, x::R);
std::string f() { return korvel::json::Marshal(std::vector<x::R>{}); }"
case_ builtin compiles '#include "base/json.h"
std::string f() { return korvel::json::Marshal(std::string("a")); }'
case_ local compiles "$record
#include \"base/json_impl.h\"
KORVEL_JSON_LOCAL(std::vector<x::R>);
namespace x {
KORVEL_JSON_LOCAL(D);
}
std::string f() { return korvel::json::Marshal(std::vector<x::R>{}) + korvel::json::Marshal(x::D{}); }"
case_ local_namespace compiles '#include "base/json_impl.h"
namespace {
KORVEL_JSON_LOCAL_NAMESPACE();
struct L { int a = 0; };
BOOST_DESCRIBE_STRUCT(L, (), (a))
}  // namespace
std::string f() { return korvel::json::Marshal(std::vector<L>{}); }'
case_ local_namespace_other refused '#include "base/json_impl.h"
namespace y {
struct R { int a = 0; };
BOOST_DESCRIBE_STRUCT(R, (), (a))
namespace {
KORVEL_JSON_LOCAL_NAMESPACE();
}  // namespace
}  // namespace y
std::string f() { return korvel::json::Marshal(y::R{}); }'
[ "$fails" -eq 0 ]
