// `korvel docs`: this CLI's reference rendered from its own command list,
// as one Markdown document, a folder of pages, or the help document in
// JSON; for the public audience without operator or excluded commands and
// refused when a text would publish internal references.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/describe.h"
#include "cli/flagset.h"
#include "skilllint/lint.h"

namespace korvel::cli {

// One page: a noun and its commands in list order.
struct docPage {
  std::string noun;
  std::vector<command> cs;
};
// One file to write: a base name and its text.
struct docFile {
  std::string name;
  std::string body;
};

// The words after "docs".
int runDocs(const Words& args, std::FILE* out, std::FILE* err);

// The commands of the public reference; the docs command loses its public
// audience flags.
std::vector<command> publicCommands(const std::vector<command>& cmds,
                                    const std::vector<skilllint::Exclusion>& exclusions);
// Every internal reference the public reference would print.
std::vector<std::string> publicDocProblems(const std::vector<command>& cmds,
                                           const std::vector<arg>& common);
// The sorted list grouped by noun.
std::vector<docPage> docPages(const std::vector<command>& cmds);
Result<std::string> pageFile(std::string_view noun);
std::string docIndex(const std::vector<docPage>& pages, const std::vector<arg>& common, bool links);
std::string docNoun(std::string_view noun, const std::vector<command>& cs, int level);
std::string argTable(const std::vector<arg>& args);
std::string mdText(std::string_view s);
std::string mdCell(std::string_view s);
// Writes the files into dir: all to temporary files first, then renamed;
// old command pages no longer written are removed.
Status writeDocs(const std::string& dir, const std::vector<docFile>& files);

}  // namespace korvel::cli
