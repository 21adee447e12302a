// The command-line client's dispatcher: decides which local command a line
// names or finds the admin verb in the client's copy of control's table,
// turns the flags into typed arguments, sends the call over the operator's
// admin socket or signed through a profile, and prints one answer whose
// code gives the exit code.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "cli/flagset.h"

namespace korvel::cli {

int runCLI(const Words& words, std::FILE* out, std::FILE* err);

// Only the flags given become arguments, typed by the verb's declaration;
// the error is the text the person sees.
Result<adminclient::Args> verbArgs(const std::set<std::string, std::less<>>& given,
                                   const std::map<std::string, std::string, std::less<>>& strs,
                                   const std::map<std::string, bool, std::less<>>& bools,
                                   const adminapi::Verb& v);

// One unsigned call on the operator's admin socket.
Result<adminclient::Response> callAdmin(const std::string& socket, std::string_view noun,
                                        std::string_view verb, const adminclient::Args& args,
                                        const std::string& idempotency_key, bool dry_run,
                                        const std::string& nonce);

// The described commands of one noun; 1 with an "error" answer when they
// can't be built.
int printVerbs(std::FILE* out, std::string_view noun);

// A local command of a later part of the client: the "error" answer that
// says so, exit 1.
int notInBuild(std::FILE* out, std::string_view words);

}  // namespace korvel::cli
